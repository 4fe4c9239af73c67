// Device identification: the HAL factory's choice from the identification string, the capability words of the
// generic 1.0 HAL and what each endpoint gets of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hal/hal_identification.h"
#include "support/kernel_fixture.h"

namespace {

// Builds a string descriptor: the length byte, type 3, then each UTF-16 unit low byte first. A
// negative bLength gives the true length, 2 + 2 per unit, so "7241" gives 10; any other value is
// written as given, to test a length that disagrees with the text.
std::vector<UCHAR> StringDescriptor(const std::u16string& text, int bLength = -1)
{
    std::vector<UCHAR> d{UCHAR(bLength < 0 ? 2 + 2 * text.size() : bLength), 3};
    for (char16_t c : text) {
        d.push_back(UCHAR(c & 0xFF));
        d.push_back(UCHAR(c >> 8));
    }
    return d;
}

class HalChoice : public KernelTest {};

TEST_F(HalChoice, ByIdentificationString)
{
    struct Case {
        std::u16string text;
        int bLength;
        HalKind kind;
        const char* line;
    } cases[] = {
        {u"\x000B\x0005P", -1, HalKind::Chip7242, "[Tavo] Create Hal7242"},
        {u"7241 Pro", -1, HalKind::Chip7241, "[Tavo] Create CreateHal7241"},
        {u"724", -1, HalKind::Uac10, "[Tavo] Create CreateHalUAC10 2"},
        {u"7243", -1, HalKind::Chip7243, "[Tavo] Create CreateHal7243"},
        {u"KVQ411-B", -1, HalKind::Chip7250, "[Tavo] Create CreateHal7250"},
        {u"KVQ41", -1, HalKind::Uac10, "[Tavo] Create CreateHalUAC10 2"},
        // The bytes behind bLength are not part of the text: "7241" cut to "72".
        {u"7241", 6, HalKind::Uac10, "[Tavo] Create CreateHalUAC10 2"},
        {u"7241", 1, HalKind::Uac10, "[Tavo] Create CreateHalUAC10 2"},
    };
    for (const auto& c : cases) {
        // Clearing the log first means a line left by an earlier case cannot satisfy this case's
        // check.
        kernel->ClearDebugLog();
        auto d = StringDescriptor(c.text, c.bLength);
        EXPECT_EQ(ChooseUac10Hal(d.data(), ULONG(d.size())), c.kind) << std::string(c.text.begin(), c.text.end());
        EXPECT_TRUE(kernel->DebugLogContains(c.line)) << c.line;
    }
    // The text also ends where the read ended, whatever bLength claims.
    auto d = StringDescriptor(u"7243");
    d[0] = 200;
    EXPECT_EQ(ChooseUac10Hal(d.data(), 6), HalKind::Uac10);
    EXPECT_EQ(ChooseUac10Hal(d.data(), ULONG(d.size())), HalKind::Chip7243);

    kernel->ClearDebugLog();
    // No descriptor at all still gives the generic kind, logged with 3 rather than the 2 of the
    // cut-short texts.
    EXPECT_EQ(ChooseUac10Hal(nullptr, 0), HalKind::Uac10);
    EXPECT_TRUE(kernel->DebugLogContains("[Tavo] Create CreateHalUAC10 3"));

    HalKind kind = HalKind::Uac10;
    // ChooseHal picks by its first argument: 0x20 gives Uac20 without any descriptor, and 0x30 is
    // refused.
    EXPECT_EQ(ChooseHal(0x20, nullptr, 0, &kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, HalKind::Uac20);
    EXPECT_EQ(ChooseHal(0x30, nullptr, 0, &kind), STATUS_UNSUCCESSFUL);
}

TEST(HalCapabilitiesTest, IdentificationWords)
{
    struct Case {
        USHORT vid, pid;
        UCHAR answer;
        ULONG mask;
        ULONGLONG flags;
    } chips[] = {
        {0x09DA, 0x2702, 31, 0x3E00A5, 0x41},
        {0x251F, 0x3001, 31, 0x3E00A4, 0x40},
        {0x1A7E, 0x0065, 31, 0x3E00A0, 0x41},
        {0x1209, 0x0001, 31, 0x3E10A0, 0x41},
        {0x09DA, 0x2702, 30, 0, 0},
    };
    for (const auto& c : chips) {
        HalCapabilities caps;
        CapabilitiesFrom7244(c.answer, c.vid, c.pid, &caps);
        EXPECT_EQ(caps.FeatureMask, c.mask) << std::hex << c.pid;
        // Unary plus makes Flags a plain integer, so it is compared and printed as a number.
        EXPECT_EQ(+caps.Flags, c.flags) << std::hex << c.pid;
    }

    HalCapabilities caps;
    // The first argument 0x0F sets the ASIO flag and 0x08 leaves no flags; a second argument of 2,
    // or a first of 0x02, is refused.
    EXPECT_EQ(CapabilitiesFromKvq410(0x0F, 0, &caps), STATUS_SUCCESS);
    EXPECT_EQ(+caps.Flags, HAL_CAPABILITY_ASIO);
    EXPECT_EQ(CapabilitiesFromKvq410(0x08, 0, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.FeatureMask, 0x3E087u);
    EXPECT_EQ(+caps.Flags, 0u);
    EXPECT_EQ(CapabilitiesFromKvq410(0x0F, 2, &caps), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(CapabilitiesFromKvq410(0x02, 0, &caps), STATUS_UNSUCCESSFUL);

    EXPECT_TRUE(CapabilitiesFromIds(0x047F, 0xD957, &caps));
    EXPECT_EQ(caps.FeatureMask, 0x3C0264u);
    EXPECT_EQ(caps.Value, 12u);
    EXPECT_TRUE(CapabilitiesFromIds(0x1B1C, 0x0A04, &caps));
    EXPECT_EQ(caps.FeatureMask, 0x24u);
    // Only the two listed pairs are known here; 0x1209/0x0001 returns false.
    EXPECT_FALSE(CapabilitiesFromIds(0x1209, 0x0001, &caps));

    // Mask 0x3E10A0, Value 7, flags 0x41.
    const HalCapabilities hal{0x3E10A0, {}, 7, 0x41};
    HalCapabilities out;
    EXPECT_EQ(EndpointCapabilities(hal, 0x1209, 1, false, 3, &out), STATUS_SUCCESS);
    EXPECT_EQ(out.FeatureMask, 0u);
    EXPECT_EQ(EndpointCapabilities(hal, 0x1209, 1, false, 1, &out), STATUS_SUCCESS);
    EXPECT_EQ(out.Value, 7u);
    // For 0x1A7E/0x0058 with true and 7, bit 0x800000 joins the mask (0x3E10A0 + 0x800000 =
    // 0xBE10A0) and Value drops to 0; with false and 3 the mask passes unchanged.
    EXPECT_EQ(EndpointCapabilities(hal, 0x1A7E, 0x0058, true, 7, &out), STATUS_SUCCESS);
    EXPECT_EQ(out.FeatureMask, 0xBE10A0u);
    EXPECT_EQ(out.Value, 0u);
    EXPECT_EQ(EndpointCapabilities(hal, 0x1A7E, 0x0058, false, 3, &out), STATUS_SUCCESS);
    EXPECT_EQ(out.FeatureMask, 0x3E10A0u);
    EXPECT_EQ(EndpointCapabilities(hal, 0x1209, 1, false, 1, nullptr), STATUS_UNSUCCESSFUL);
}

}  // namespace
