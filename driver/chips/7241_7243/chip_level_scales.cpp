// The level scales of the 7241 and 7243 volume stages.
#include "chips/7241_7243/chip_feature_units.h"

namespace {

constexpr LONG dB(LONG whole) { return whole * 65536; }
constexpr LONG HALF_DB_STEPS = 0x18000;  // 1.5 dB

// The 7241's main volume stage: its register steps by -256 per row, each row a measured level in 1/256 dB.
constexpr SHORT kLevels7241A[38] = {
    0,     -192,  -256,  -320,  -386,  -455,  -527,  -599,  -676,  -752,  -835,  -916,  -1006,
    -1096, -1193, -1290, -1395, -1503, -1618, -1736, -1866, -1999, -2145, -2296, -2465, -2637,
    -2816, -3046, -3277, -3533, -3840, -4198, -4582, -5120, -5767, -6707, -8294, -32768,
};
constexpr LONG RowRegister7241A(ULONG row) { return -256 * static_cast<LONG>(row); }

// The level of the row above the first whose register lies below the value; beyond the table, the value read
// as the class reads it.
LONG Read7241A(LONG d)
{
    for (ULONG i = 1; i < 38; ++i) {
        if (RowRegister7241A(i) < d) {
            return static_cast<LONG>(kLevels7241A[i - 1]) * 256;
        }
    }
    return d * 256;
}

// The register of the first row at or below the level.
LONG Write7241A(LONG v)
{
    const LONG x = v >> 8;
    for (ULONG i = 0; i < 38; ++i) {
        if (kLevels7241A[i] <= x) {
            return RowRegister7241A(i);
        }
    }
    return x;
}

// The high byte counts 1.5 dB steps from +6 dB.
LONG Read7241B(LONG d) { return ((d >> 8) * 384 + 1536) * 256; }
LONG Write7241B(LONG v)
{
    return static_cast<LONG>((static_cast<LONGLONG>(v) + dB(36)) / HALF_DB_STEPS - 28) * 256;
}

// The high byte counts 1.5 dB steps from +28.5 dB.
LONG Read7241C(LONG d) { return ((d >> 8) * 384 + 7296) * 256; }
LONG Write7241C(LONG v)
{
    return static_cast<LONG>((static_cast<LONGLONG>(v) - dB(6)) / HALF_DB_STEPS - 15) * 256;
}

// 192 per whole dB, offset by 16.
LONG Read7243A(LONG d) { return ((d + 16) / 192) * 65536; }
LONG Write7243A(LONG v)
{
    const LONGLONG n = -static_cast<LONGLONG>(v) >> 16;
    return static_cast<LONG>(n * -192 - 16);
}

// 384 per 1.5 dB from -13.5 dB; nothing lies below register 0, so a lower level is sent as the minimum.
LONG Read7243B(LONG d) { return ((d - 3456) / 384) * HALF_DB_STEPS; }
LONG Write7243B(LONG v)
{
    const LONGLONG above = static_cast<LONGLONG>(v) + 0xD8000;
    return above <= 0 ? 0 : static_cast<LONG>(static_cast<ULONGLONG>(above) / HALF_DB_STEPS * 384);
}

// As the class: 1/256 dB.
LONG Read7243C(LONG d) { return d * 256; }
LONG Write7243C(LONG v) { return v >> 8; }

}  // namespace

//                                   read        write       max                        min                  step
const ChipLevelScale g_Scale7241A = {Read7241A, Write7241A, 0,                         dB(-33),             0x2000,
                                     TRUE, CHIP_7241_NODE_TAG};
const ChipLevelScale g_Scale7241B = {Read7241B, Write7241B, 0x00168000,                dB(-36),             0x18000,
                                     TRUE, CHIP_7241_NODE_TAG};
const ChipLevelScale g_Scale7241C = {Read7241C, Write7241C, dB(33),                    dB(-6),              0x18000,
                                     TRUE, CHIP_7241_NODE_TAG};
const ChipLevelScale g_Scale7243A = {Read7243A, Write7243A, 0,                         dB(-37),             0x10000,
                                     FALSE, CHIP_7243_NODE_TAG};
// The maximum is one 1/65536 dB above +9 dB, as the chip reports it.
const ChipLevelScale g_Scale7243B = {Read7243B, Write7243B, 0x00090001,                static_cast<LONG>(0xFFF28000),
                                     0x18000, FALSE, CHIP_7243_NODE_TAG};
const ChipLevelScale g_Scale7243C = {Read7243C, Write7243C, 0x00168000,                0,                   0x18000,
                                     FALSE, CHIP_7243_NODE_TAG};
