/* The stand-in's values against Windows' own, at compile time: compiled with mingw-w64's cross compilers, this
 * file includes mingw-w64's headers (an independent set of Windows' public headers) and the header our_values
 * writes from the stand-in's headers, and asserts each pair equal: values, record sizes, each field's offset and
 * size, bit fields, and each method's slot in its interface's table (against the method table mingw-w64 declares
 * for C, <interface>Vtbl). It compiles in three views:
 *   the kernel view (x86_64, the DDK headers): kernel_values.def and published_values.def;
 *   the view of a 64-bit process (x86_64, the SDK headers) and of a 32-bit one (i686): process_values.def, the
 *   records and values a process hands the driver, which must have the same layout in both. P32_ entries are
 *   checked in the 32-bit view only.
 * Nothing is run: a value that differs fails the compilation, which names it (a static assertion; for a GUID a
 * Windows macro fills in statements, a call to an error function that the optimiser cannot remove). */
#include "our_values.h"

#define W_CAT(a, b) a##b
#define W_SAME(a, b) ((unsigned int)(a) == (unsigned int)(b))

/* A GUID's eleven fields, Windows' then ours. */
#define W_GUID_EQ(what, ...) W_GUID_EQ_LISTS(what, __VA_ARGS__)
#define W_GUID_EQ_LISTS(what, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8, ol, ow1, ow2, ob1, ob2, ob3, ob4, ob5, ob6, \
                        ob7, ob8)                                                                                    \
    _Static_assert(W_SAME(l, ol) && W_SAME(w1, ow1) && W_SAME(w2, ow2) && W_SAME(b1, ob1) && W_SAME(b2, ob2) &&    \
                       W_SAME(b3, ob3) && W_SAME(b4, ob4) && W_SAME(b5, ob5) && W_SAME(b6, ob6) &&                 \
                       W_SAME(b7, ob7) && W_SAME(b8, ob8),                                                          \
                   what " differs from Windows'")

#ifdef WINDOWS_PROCESS_VIEW

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winioctl.h>
#include <mmreg.h>
#include <ks.h>
#include <ksmedia.h>
#include <unknwn.h>

#else

#include <ddk/ntifs.h>
/* ksmedia.h names TCHAR, which no kernel header defines, and mingw-w64's portcls.h names two WaveRT records its
 * ksmedia.h lacks; neither is compared. */
typedef char TCHAR;
typedef struct { ULONG Unused; } KSRTAUDIO_HWLATENCY, KSRTAUDIO_HWREGISTER;
#include <ddk/portcls.h>
#include <ddk/stdunk.h>
#include <ddk/drmk.h>
#include <usb.h>
#include <usbdi.h>
#include <usbioctl.h>
#include <ddk/usbdlib.h>
#include <ddk/usbbusif.h>
#include <dpfilter.h>

/* The URB's parts are named by their structure tags, as C++ names them. */
typedef struct _URB_HEADER _URB_HEADER;
typedef struct _URB_HCD_AREA _URB_HCD_AREA;
typedef struct _URB_SELECT_CONFIGURATION _URB_SELECT_CONFIGURATION;
typedef struct _URB_SELECT_INTERFACE _URB_SELECT_INTERFACE;
typedef struct _URB_PIPE_REQUEST _URB_PIPE_REQUEST;
typedef struct _URB_GET_CURRENT_FRAME_NUMBER _URB_GET_CURRENT_FRAME_NUMBER;
typedef struct _URB_CONTROL_TRANSFER _URB_CONTROL_TRANSFER;
typedef struct _URB_BULK_OR_INTERRUPT_TRANSFER _URB_BULK_OR_INTERRUPT_TRANSFER;
typedef struct _URB_ISOCH_TRANSFER _URB_ISOCH_TRANSFER;
typedef struct _URB_CONTROL_DESCRIPTOR_REQUEST _URB_CONTROL_DESCRIPTOR_REQUEST;
typedef struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST _URB_CONTROL_VENDOR_OR_CLASS_REQUEST;

#endif

/* Every GUID a header defined with DEFINE_GUID, or with DEFINE_GUIDSTRUCT and its STATIC_ list, left its fields
 * as the sizes of typedef'd arrays (include/guiddef.h). */
#define W_REF(n, part) (sizeof(W_CAT(REF_##n, part)) - 1)
#define W_REF_GUID(n)                                                                                              \
    (unsigned int)(W_REF(n, _D1H) << 16 | W_REF(n, _D1L)), W_REF(n, _D2), W_REF(n, _D3), W_REF(n, _B01) >> 8,       \
        W_REF(n, _B01) & 0xFF, W_REF(n, _B23) >> 8, W_REF(n, _B23) & 0xFF, W_REF(n, _B45) >> 8,                     \
        W_REF(n, _B45) & 0xFF, W_REF(n, _B67) >> 8, W_REF(n, _B67) & 0xFF

#define W_GUID(name) W_GUID_EQ(#name, W_REF_GUID(name), OURS_##name);
#define W_GUID_AS(key, ours, windows) W_GUID_EQ(#key, windows, OURS_##key);
/* A GUID a Windows macro fills in statements: the compiler folds the comparison, and a call to the error function
 * left standing after optimisation (-O2) is a compile error. */
#define W_GUID_INIT(key, ours, init, id)                                                                           \
    extern void key##_differs_from_Windows(void) __attribute__((error(#key " differs from Windows'")));            \
    void W_CAT(windows_check_, key)(void);                                                                         \
    void W_CAT(windows_check_, key)(void)                                                                          \
    {                                                                                                              \
        GUID filled;                                                                                               \
        const GUID written = {OURS_##key};                                                                         \
        init(&filled, id);                                                                                         \
        if (filled.Data1 != written.Data1 || filled.Data2 != written.Data2 || filled.Data3 != written.Data3 ||     \
            W_BYTE_DIFFERS(0) || W_BYTE_DIFFERS(1) || W_BYTE_DIFFERS(2) || W_BYTE_DIFFERS(3) ||                    \
            W_BYTE_DIFFERS(4) || W_BYTE_DIFFERS(5) || W_BYTE_DIFFERS(6) || W_BYTE_DIFFERS(7)) {                    \
            key##_differs_from_Windows();                                                                          \
        }                                                                                                          \
    }
#define W_BYTE_DIFFERS(i) (filled.Data4[i] != written.Data4[i])
#define W_NUM(name) _Static_assert(W_SAME(name, OURS_##name), #name " differs from Windows'");
#define W_NUM_AS(key, ours, windows) _Static_assert(W_SAME(windows, OURS_##key), #key " differs from Windows'");
#define W_SIZE(type) _Static_assert(sizeof(type) == OURS_SIZE_##type, "sizeof(" #type ") differs from Windows'");
#define W_FIELD(type, key, member)                                                                                 \
    _Static_assert(__builtin_offsetof(type, member) == OURS_FIELD_##type##_##key,                                  \
                   "offsetof(" #type ", " #member ") differs from Windows'");                                      \
    _Static_assert(sizeof(((type *)0)->member) == OURS_FIELDSIZE_##type##_##key,                                   \
                   "sizeof(" #type "::" #member ") differs from Windows'");
#define W_FIELD_AS(type, key, ours, windows) W_FIELD(type, key, windows)
/* A bit field set alone in a zeroed record: in the 32-bit unit our_values found ours in, Windows' must have the
 * same bits (folded at -O2 like W_GUID_INIT). */
#define W_BITS(type, member)                                                                                       \
    extern void type##_##member##_differs_from_Windows(void)                                                       \
        __attribute__((error("bit field " #type "::" #member " differs from Windows'")));                        \
    void W_CAT(windows_bits_, type##_##member)(void);                                                              \
    void W_CAT(windows_bits_, type##_##member)(void)                                                               \
    {                                                                                                              \
        union {                                                                                                    \
            type record;                                                                                           \
            unsigned char bytes[sizeof(type)];                                                                     \
        } u;                                                                                                       \
        unsigned int unit;                                                                                         \
        __builtin_memset(&u, 0, sizeof u);                                                                         \
        u.record.member = ~u.record.member;                                                                        \
        if (OURS_BITS_##type##_##member##_AT + sizeof unit > sizeof(type)) {                                       \
            type##_##member##_differs_from_Windows();                                                              \
        } else {                                                                                                   \
            __builtin_memcpy(&unit, u.bytes + OURS_BITS_##type##_##member##_AT, sizeof unit);                      \
            if (unit != OURS_BITS_##type##_##member##_MASK) {                                                      \
                type##_##member##_differs_from_Windows();                                                          \
            }                                                                                                      \
        }                                                                                                          \
    }
/* A function-like macro at sample arguments: the same expression on both sides. */
#define W_EXPR(key, expression) _Static_assert(W_SAME(expression, OURS_##key), #key " differs from Windows'");
/* An interface's method table: each method in the slot of Windows' method of that name, and as many methods as
 * Windows' (W_VTBL) or Windows' leading ones only (W_VTBL_LEADING: PortCls implements the interface and the driver
 * calls those). */
#define W_METHOD(iface, method)                                                                                    \
    _Static_assert(__builtin_offsetof(iface##Vtbl, method) == OURS_SLOT_##iface##_##method * sizeof(void *),        \
                   "the slot of " #iface "::" #method " differs from Windows'");
#define W_VTBL(iface)                                                                                              \
    _Static_assert(sizeof(iface##Vtbl) == OURS_SLOTS_##iface * sizeof(void *),                                     \
                   "the number of " #iface "'s methods differs from Windows'");
#define W_VTBL_LEADING(iface)                                                                                      \
    _Static_assert(sizeof(iface##Vtbl) >= OURS_SLOTS_##iface * sizeof(void *),                                     \
                   "the number of " #iface "'s methods differs from Windows': ours declares more");

#ifdef WINDOWS_PROCESS_VIEW

#define P_GUID W_GUID
#define P_NUM W_NUM
#define P_SIZE W_SIZE
#define P_FIELD W_FIELD
#ifdef _WIN64
#define P32_NUM_AS(key, ours, windows)
#else
#define P32_NUM_AS W_NUM_AS
#endif
#include "process_values.def"

#else

#include "kernel_values.def"

/* The values mingw-w64's headers lack, against their published values. */
#define W_LITERAL_GUID(...) __VA_ARGS__
#define PUBLISHED_GUID(name, ...) W_GUID_EQ(#name, W_LITERAL_GUID(__VA_ARGS__), OURS_##name);
#define PUBLISHED_NUM(name, value) _Static_assert(W_SAME(value, OURS_##name), #name " differs from Windows'");
#define PUBLISHED_SIZE(type, value) \
    _Static_assert((value) == OURS_SIZE_##type, "sizeof(" #type ") differs from Windows'");
#define PUBLISHED_FIELD(type, key, member, offset, size)                                                           \
    _Static_assert((offset) == OURS_FIELD_##type##_##key, "offsetof(" #type ", " #member ") differs from Windows'"); \
    _Static_assert((size) == OURS_FIELDSIZE_##type##_##key, "sizeof(" #type "::" #member ") differs from Windows'");
#define PUBLISHED_BITS(type, member, at, mask)                                                                    \
    _Static_assert((at) == OURS_BITS_##type##_##member##_AT && (mask) == OURS_BITS_##type##_##member##_MASK,        \
                   "bit field " #type "::" #member " differs from Windows'");
#define PUBLISHED_METHOD(iface, method, slot) \
    _Static_assert((slot) == OURS_SLOT_##iface##_##method, "the slot of " #iface "::" #method " differs from Windows'");
#define PUBLISHED_VTBL(iface, count) \
    _Static_assert((count) == OURS_SLOTS_##iface, "the number of " #iface "'s methods differs from Windows'");
#include "published_values.def"

#endif
