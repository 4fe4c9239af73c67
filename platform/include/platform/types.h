// Basic types, status codes and helpers of the kernel driver model, as the driver sees them.
#pragma once

#include <cstddef>
#include <cstdint>

using UCHAR = uint8_t;
using BYTE = uint8_t;
using BOOLEAN = uint8_t;
using BOOL = int32_t;
using CHAR = char;
using CCHAR = char;
using USHORT = uint16_t;
using SHORT = int16_t;
using WORD = uint16_t;
using ULONG = uint32_t;
using LONG = int32_t;
using DWORD = uint32_t;
using INT = int32_t;
using UINT = uint32_t;
using ULONG32 = uint32_t;
using LONG32 = int32_t;
using ULONGLONG = uint64_t;
using LONGLONG = int64_t;
using ULONG64 = uint64_t;
using LONG64 = int64_t;
using ULONG_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using SIZE_T = size_t;
using WCHAR = char16_t;
using PVOID = void*;
using HANDLE = void*;
using NTSTATUS = int32_t;
using KIRQL = UCHAR;
using KPRIORITY = LONG;
using KAFFINITY = ULONG_PTR;
using ACCESS_MASK = ULONG;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PSTR = char*;
using PCSTR = const char*;
using PUCHAR = UCHAR*;
using PULONG = ULONG*;
using PLONG = LONG*;
using PUSHORT = USHORT*;
using PBOOLEAN = BOOLEAN*;
using PHANDLE = HANDLE*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#define NULL nullptr
#endif

#define VOID void
#define IN
#define OUT
#define OPTIONAL
#define UNREFERENCED_PARAMETER(p) ((void)(p))
#define NTAPI
#define STDMETHODCALLTYPE
#define FORCEINLINE inline

// The two views share storage, so on a little-endian machine LowPart is the low 32 bits of
// QuadPart and HighPart the signed high 32 bits; for example, QuadPart -1 reads as LowPart
// 0xFFFFFFFF and HighPart -1.
union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

union ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
};

struct GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
};
// Sixteen bytes means the four members hold no padding, so the layout matches the 16-byte wire
// form that the GUID constants fill.
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const GUID&;
using REFCLSID = const GUID&;

// Compares member by member and stops at the first difference, so two GUIDs are equal only when
// all three leading fields and all eight Data4 bytes match.
inline bool IsEqualGUID(const GUID& a, const GUID& b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
        return false;
    }
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) {
            return false;
        }
    }
    return true;
}
inline bool operator==(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }
#define IsEqualGUIDAligned(a, b) IsEqualGUID((a), (b))

// A GUID constant with external linkage-free definition, usable in headers.
#define DEFINE_GUIDSTRUCT(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
// The inline constexpr variable has one definition shared by every translation unit, so a header
// may define a GUID without a separate definition in a source file.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    DEFINE_GUIDSTRUCT(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)

// Links are embedded in the records they chain; Flink points forward and Blink back, and
// CONTAINING_RECORD recovers the record from a link.
struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

struct SINGLE_LIST_ENTRY {
    SINGLE_LIST_ENTRY* Next;
};

// Lengths count bytes, not characters: a string of 5 characters has Length 10, and Buffer need not
// end with a NUL.
struct UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes of Buffer
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PSTR Buffer;
};

// Steps back from a member's address by that member's offset, so address must point at the named
// field of a real object of the given type.
#define CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))
#define FIELD_OFFSET(type, field) (static_cast<LONG>(offsetof(type, field)))
// Works only on true arrays; applied to a pointer it divides the pointer's size by the element
// size and gives a wrong count.
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define RTL_NUMBER_OF(a) ARRAYSIZE(a)

// Builds a pool tag from four characters the way the kernel reads it: first character in the low byte.
constexpr ULONG MakePoolTag(char a, char b, char c, char d)
{
    // Each character goes through UCHAR first so a byte above 0x7F is not sign-extended into the
    // higher bytes; for example, "Abcd" gives bytes 0x41, 0x62, 0x63, 0x64 and the tag 0x64636241.
    return static_cast<ULONG>(static_cast<UCHAR>(a)) | (static_cast<ULONG>(static_cast<UCHAR>(b)) << 8) |
           (static_cast<ULONG>(static_cast<UCHAR>(c)) << 16) | (static_cast<ULONG>(static_cast<UCHAR>(d)) << 24);
}
// Takes a four-character literal (five chars with its terminator) and ignores the terminator.
constexpr ULONG MakePoolTag(const char (&s)[5]) { return MakePoolTag(s[0], s[1], s[2], s[3]); }

// IRQLs.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

// Access rights used by the driver.
#define DELETE 0x00010000
#define SYNCHRONIZE 0x00100000
#define STANDARD_RIGHTS_REQUIRED 0x000F0000
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_ALL 0x10000000u
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F
#define THREAD_ALL_ACCESS 0x1FFFFF

#define MAXULONG 0xFFFFFFFFu
#define MAXLONG 0x7FFFFFFF
#define MAXUSHORT 0xFFFF
