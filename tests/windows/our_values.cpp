// Writes the stand-in's values, record layouts and method tables as a C header: every entry of the lists in this
// folder, in the form the Windows-side check compares (windows_values.c, compiled with mingw-w64's headers and
// compilers).
//   our_values <header>
// A number is written as its low 32 bits (what a ULONG, a LONG or an enum holds on Windows); one that does not fit
// in 32 bits is an error. A GUID is written as its eleven fields. A field is written as its offset and its size, a
// bit field as the 32-bit unit that holds it and its mask there, a method as its slot in the interface's method
// table as this compiler lays it out, and each compared interface's table as its number of slots.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/drmk.h"
#include "platform/file.h"
#include "platform/kernel.h"
#include "platform/ks_audio.h"
#include "platform/portcls_topology.h"
#include "platform/portcls_wave.h"
#include "platform/usb.h"

namespace {

FILE* g_out = nullptr;
bool g_failed = false;

void Number(const std::string& key, long long value)
{
    if (value < -2147483648LL || value > 0xFFFFFFFFLL) {
        std::fprintf(stderr, "our_values: %s = %lld does not fit in 32 bits\n", key.c_str(), value);
        g_failed = true;
        return;
    }
    std::fprintf(g_out, "#define OURS_%s 0x%08XU\n", key.c_str(), static_cast<unsigned>(value));
}

void Guid(const char* key, const GUID& g)
{
    std::fprintf(g_out, "#define OURS_%s 0x%08XU, 0x%04X, 0x%04X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, "
                        "0x%02X, 0x%02X\n",
                 key, static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                 g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

// The manufacturer and product GUIDs a USB audio device's component id carries for a vendor and product id.
GUID UsbAudioMid(USHORT id)
{
    GUID g;
    INIT_USBAUDIO_MID(&g, id);
    return g;
}
GUID UsbAudioPid(USHORT id)
{
    GUID g;
    INIT_USBAUDIO_PID(&g, id);
    return g;
}

// The GUID a "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" string names.
GUID GuidOfString(const char16_t* text)
{
    unsigned long long digits[32] = {};
    int count = 0;
    for (const char16_t* p = text; *p != 0 && count < 32; ++p) {
        const char16_t c = *p;
        if (c >= u'0' && c <= u'9') {
            digits[count++] = static_cast<unsigned>(c - u'0');
        } else if (c >= u'A' && c <= u'F') {
            digits[count++] = static_cast<unsigned>(c - u'A' + 10);
        } else if (c >= u'a' && c <= u'f') {
            digits[count++] = static_cast<unsigned>(c - u'a' + 10);
        }
    }
    auto field = [&](int first, int length) {
        unsigned long long v = 0;
        for (int i = first; i < first + length; ++i) {
            v = v << 4 | digits[i];
        }
        return v;
    };
    GUID g{static_cast<ULONG>(field(0, 8)), static_cast<USHORT>(field(8, 4)), static_cast<USHORT>(field(12, 4)), {}};
    for (int i = 0; i < 8; ++i) {
        g.Data4[i] = static_cast<UCHAR>(field(16 + 2 * i, 2));
    }
    return g;
}

// A bit field: set alone in a zeroed record, it must lie in one aligned 32-bit unit, written as the unit's
// offset and the field's mask there (little-endian, as on Windows).
template <typename Record, typename Set>
void Bits(const std::string& key, Set set)
{
    Record record;
    std::memset(&record, 0, sizeof record);
    set(record);
    unsigned char bytes[sizeof record];
    std::memcpy(bytes, &record, sizeof record);
    size_t first = 0;
    while (first < sizeof bytes && bytes[first] == 0) {
        ++first;
    }
    const size_t unit = first & ~size_t{3};
    bool inside = first < sizeof bytes && unit + 4 <= sizeof bytes;
    for (size_t i = 0; i < sizeof bytes && inside; ++i) {
        inside = bytes[i] == 0 || (i >= unit && i < unit + 4);
    }
    if (!inside) {
        std::fprintf(stderr, "our_values: the bit field %s does not lie in one aligned 32-bit unit\n", key.c_str());
        g_failed = true;
        return;
    }
    Number(key + "_AT", static_cast<long long>(unit));
    Number(key + "_MASK", bytes[unit] | bytes[unit + 1] << 8 | bytes[unit + 2] << 16 |
                              static_cast<long long>(bytes[unit + 3]) << 24);
}

// A method's slot in its interface's table. In the Itanium C++ ABI that this compiler follows on x86-64, a
// pointer to a virtual member function holds one more than the method's byte offset in the table, and an
// adjustment of 0 for a method of the primary table (a COM interface has no other).
template <typename Method>
void Slot(const std::string& key, Method pointer)
{
    static_assert(sizeof pointer == 2 * sizeof(std::uintptr_t), "a pointer to member function of two words");
    std::uintptr_t raw[2];
    std::memcpy(raw, &pointer, sizeof raw);
    if ((raw[0] & 1) == 0 || raw[1] != 0) {
        std::fprintf(stderr, "our_values: %s is not a virtual method of the interface's table\n", key.c_str());
        g_failed = true;
        return;
    }
    Number(key, static_cast<long long>((raw[0] - 1) / sizeof(void*)));
}

// An interface's number of slots: the slot of a method one more interface would add after them.
template <typename Interface>
struct Beyond : Interface {
    virtual void NextSlot() = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: our_values <header>\n");
        return 2;
    }
    g_out = std::fopen(argv[1], "w");
    if (g_out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(g_out, "/* Written by our_values from the stand-in's headers: do not edit. */\n");

#define W_GUID(name) Guid(#name, name);
#define W_GUID_AS(key, ours, windows) Guid(#key, ours);
#define W_GUID_INIT(key, ours, init, id) Guid(#key, ours);
#define W_NUM(name) Number(#name, static_cast<long long>(name));
#define W_NUM_AS(key, ours, windows) Number(#key, static_cast<long long>(ours));
#define W_SIZE(type) Number("SIZE_" #type, static_cast<long long>(sizeof(type)));
#define W_FIELD(type, key, member)                                                                            \
    Number("FIELD_" #type "_" #key, static_cast<long long>(offsetof(type, member)));                         \
    Number("FIELDSIZE_" #type "_" #key, static_cast<long long>(sizeof(static_cast<type*>(nullptr)->member)));
#define W_FIELD_AS(type, key, ours, windows) W_FIELD(type, key, ours)
#define W_BITS(type, member) Bits<type>("BITS_" #type "_" #member, [](type& r) { r.member = ~r.member; });
#define W_EXPR(key, expression) Number(#key, static_cast<long long>(expression));
#define W_METHOD(iface, method) Slot("SLOT_" #iface "_" #method, &iface::method);
#define W_VTBL(iface) Slot("SLOTS_" #iface, &Beyond<iface>::NextSlot);
#define W_VTBL_LEADING(iface) W_VTBL(iface)
#define P_GUID W_GUID
#define P_NUM W_NUM
#define P_SIZE W_SIZE
#define P_FIELD W_FIELD
#define P32_NUM_AS W_NUM_AS
// Written out directly: a name handed on to another macro would be expanded first (a GUID's or a number's name
// may be a macro; a record's, a field's or a method's is not).
#define PUBLISHED_GUID(name, ...) Guid(#name, name);
#define PUBLISHED_NUM(name, value) Number(#name, static_cast<long long>(name));
#define PUBLISHED_SIZE(type, value) W_SIZE(type)
#define PUBLISHED_FIELD(type, key, member, offset, size) W_FIELD(type, key, member)
#define PUBLISHED_BITS(type, member, at, mask) W_BITS(type, member)
#define PUBLISHED_METHOD(iface, method, slot) W_METHOD(iface, method)
#define PUBLISHED_VTBL(iface, count) W_VTBL(iface)
#include "kernel_values.def"
#include "process_values.def"
#include "published_values.def"

    if (std::fclose(g_out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return g_failed ? 1 : 0;
}
