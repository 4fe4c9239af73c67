// Run-time library: memory, counted strings and a bounded UTF-16 formatter.
#pragma once

#include <cstdarg>
#include <cstring>

#include "platform/ntstatus.h"

inline void RtlZeroMemory(void* d, SIZE_T n) { std::memset(d, 0, n); }
inline void RtlFillMemory(void* d, SIZE_T n, UCHAR v) { std::memset(d, v, n); }
inline void RtlCopyMemory(void* d, const void* s, SIZE_T n) { std::memcpy(d, s, n); }
inline void RtlMoveMemory(void* d, const void* s, SIZE_T n) { std::memmove(d, s, n); }
SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T n);  // count of equal leading bytes
#define RtlEqualMemory(a, b, n) (std::memcmp((a), (b), (n)) == 0)

// Length of a NUL-terminated wide string, in characters.
SIZE_T RtlWideLength(PCWSTR s);

void RtlInitUnicodeString(PUNICODE_STRING Destination, PCWSTR Source);
void RtlCopyUnicodeString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN CaseInSensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN CaseInSensitive);
// Frees a string whose buffer the system allocated (for example a device interface's symbolic link).
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);
#define RTL_CONSTANT_STRING(s) \
    UNICODE_STRING { static_cast<USHORT>(sizeof(s) - sizeof((s)[0])), static_cast<USHORT>(sizeof(s)), const_cast<PWSTR>(s) }

// Bounded formatters. Wide forms: %s and %ws are wide strings, %S and %hs narrow ones; narrow forms: %s and
// %hs narrow, %S and %ws wide; %wZ a UNICODE_STRING pointer. Integers: %d %i %u %x %X %c with flags '0' '-',
// a width, and the length prefixes l, ll, h, I64, z; %p a pointer. The output is always terminated; a result that
// does not fit is cut and STATUS_BUFFER_OVERFLOW returned.
NTSTATUS RtlStringCchPrintfW(PWSTR Dest, SIZE_T cchDest, PCWSTR Format, ...);
NTSTATUS RtlStringCbPrintfW(PWSTR Dest, SIZE_T cbDest, PCWSTR Format, ...);
NTSTATUS RtlStringCchVPrintfW(PWSTR Dest, SIZE_T cchDest, PCWSTR Format, va_list args);
NTSTATUS RtlStringCchPrintfA(PSTR Dest, SIZE_T cchDest, PCSTR Format, ...);
NTSTATUS RtlStringCbPrintfA(PSTR Dest, SIZE_T cbDest, PCSTR Format, ...);
NTSTATUS RtlStringCchVPrintfA(PSTR Dest, SIZE_T cchDest, PCSTR Format, va_list args);
NTSTATUS RtlStringCchLengthW(PCWSTR s, SIZE_T cchMax, SIZE_T* length);
NTSTATUS RtlStringCchCopyW(PWSTR Dest, SIZE_T cchDest, PCWSTR Src);
NTSTATUS RtlStringCchCatW(PWSTR Dest, SIZE_T cchDest, PCWSTR Src);
NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING Dest, PCWSTR Format, ...);

// The interface level the running system offers.
#define NTDDI_WINXP 0x05010000
#define NTDDI_VISTA 0x06000000
#define NTDDI_WIN7 0x06010000
#define NTDDI_WIN10 0x0A000000
BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version);
