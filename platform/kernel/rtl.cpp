// Run-time library: counted strings and the bounded string printers.
#include <cstdarg>

#include "kernel_private.h"

using namespace platform::detail;

namespace platform::detail {
// The version that RtlIsNtDdiVersionAvailable compares against; any requested version at or below
// it counts as available.
ULONG g_ntddiVersion = NTDDI_WIN10;
}

// Returns how many leading bytes match, so the result equals n only when the blocks are equal;
// with n of 0 it returns 0 and reads nothing.
SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T n)
{
    auto* x = static_cast<const UCHAR*>(a);
    auto* y = static_cast<const UCHAR*>(b);
    SIZE_T i = 0;
    while (i < n && x[i] == y[i]) {
        ++i;
    }
    return i;
}

// A null pointer counts as a zero-length string.
SIZE_T RtlWideLength(PCWSTR s)
{
    SIZE_T n = 0;
    while (s != nullptr && s[n] != 0) {
        ++n;
    }
    return n;
}

void RtlInitUnicodeString(PUNICODE_STRING Destination, PCWSTR Source)
{
    if (Source == nullptr) {
        Destination->Length = Destination->MaximumLength = 0;
        Destination->Buffer = nullptr;
        return;
    }
    SIZE_T n = RtlWideLength(Source);
    // The clamp keeps both byte counts inside a USHORT: 0x7FFE characters give a Length of 0xFFFC
    // and a MaximumLength of 0xFFFE once the terminator is counted.
    if (n > 0x7FFE) {
        n = 0x7FFE;
    }
    Destination->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    Destination->MaximumLength = static_cast<USHORT>(Destination->Length + sizeof(WCHAR));
    // Buffer points at the caller's characters and nothing is copied, so the source must outlive
    // Destination.
    Destination->Buffer = const_cast<PWSTR>(Source);
}

void RtlCopyUnicodeString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    if (Source == nullptr) {
        Destination->Length = 0;
        return;
    }
    // The copy is cut to the destination's capacity in bytes: a source Length of 10 into a
    // MaximumLength of 6 copies 6 bytes and sets Length to 6.
    USHORT n = Source->Length < Destination->MaximumLength ? Source->Length : Destination->MaximumLength;
    std::memmove(Destination->Buffer, Source->Buffer, n);
    Destination->Length = n;
    // A terminator is written only when a whole WCHAR fits after the copied bytes: with n 6 and
    // MaximumLength 8 it goes to Buffer[3], but with MaximumLength 6 none is written.
    if (n + sizeof(WCHAR) <= Destination->MaximumLength) {
        Destination->Buffer[n / sizeof(WCHAR)] = 0;
    }
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
    UNICODE_STRING s;
    // A null Source becomes an empty string, which the append accepts as success with Destination
    // unchanged.
    RtlInitUnicodeString(&s, Source);
    return RtlAppendUnicodeStringToString(Destination, &s);
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    if (Source == nullptr || Source->Length == 0) {
        return STATUS_SUCCESS;
    }
    // The sum is taken in ULONG so that two USHORT lengths cannot wrap; on failure nothing is
    // appended at all.
    if (static_cast<ULONG>(Destination->Length) + Source->Length > Destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The offset is added in bytes because Length counts bytes, not characters.
    std::memmove(reinterpret_cast<UCHAR*>(Destination->Buffer) + Destination->Length, Source->Buffer, Source->Length);
    Destination->Length = static_cast<USHORT>(Destination->Length + Source->Length);
    if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength) {
        Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
    }
    return STATUS_SUCCESS;
}

namespace {
// Only ASCII a to z are folded; every other character compares as it stands.
WCHAR Upcase(WCHAR c) { return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - 32) : c; }
}  // namespace

LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN CaseInSensitive)
{
    size_t na = a->Length / sizeof(WCHAR);
    size_t nb = b->Length / sizeof(WCHAR);
    // The first differing unit in the shared prefix decides the sign; otherwise the shorter string
    // sorts first, so "AB" against "ABC" returns -1.
    for (size_t i = 0; i < na && i < nb; ++i) {
        WCHAR x = CaseInSensitive ? Upcase(a->Buffer[i]) : a->Buffer[i];
        WCHAR y = CaseInSensitive ? Upcase(b->Buffer[i]) : b->Buffer[i];
        if (x != y) {
            return static_cast<LONG>(x) - static_cast<LONG>(y);
        }
    }
    return static_cast<LONG>(na) - static_cast<LONG>(nb);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN CaseInSensitive)
{
    // Unequal byte lengths settle the answer without comparing any characters.
    return a->Length == b->Length && RtlCompareUnicodeString(a, b, CaseInSensitive) == 0;
}

void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    // The buffer goes back through ExFreePool, so only pool-allocated strings belong here; zeroing
    // the fields afterwards makes a second call do nothing.
    if (UnicodeString->Buffer != nullptr) {
        ExFreePool(UnicodeString->Buffer);
    }
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value)
{
    size_t n = String->Length / sizeof(WCHAR);
    size_t i = 0;
    // Only spaces are skipped; tabs end the parse.
    while (i < n && String->Buffer[i] == u' ') {
        ++i;
    }
    bool negative = false;
    if (i < n && (String->Buffer[i] == u'-' || String->Buffer[i] == u'+')) {
        negative = String->Buffer[i] == u'-';
        ++i;
    }
    // With base 0 a prefix picks the base, so "0x1F" reads as 31 in base 16; a lone "0" stays base
    // 10 because no character follows it.
    if (Base == 0) {
        Base = 10;
        if (i + 1 < n && String->Buffer[i] == u'0') {
            WCHAR p = Upcase(String->Buffer[i + 1]);
            if (p == u'X') {
                Base = 16;
                i += 2;
            } else if (p == u'O') {
                Base = 8;
                i += 2;
            } else if (p == u'B') {
                Base = 2;
                i += 2;
            }
        }
    }
    // Explicit bases other than these four are rejected; detection only ever yields one of them.
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    // The loop builds the magnitude, and the sign is applied at the end, so "-5" stores
    // 0xFFFFFFFB.
    ULONG v = 0;
    for (; i < n; ++i) {
        WCHAR c = Upcase(String->Buffer[i]);
        ULONG d;
        if (c >= u'0' && c <= u'9') {
            d = c - u'0';
        } else if (c >= u'A' && c <= u'F') {
            d = c - u'A' + 10;
        } else {
            // Parsing stops at the first non-digit or out-of-range digit and still succeeds: "12z"
            // yields 12, and an empty or all-space string yields 0.
            break;
        }
        if (d >= Base) {
            break;
        }
        v = v * Base + d;
    }
    *Value = negative ? static_cast<ULONG>(-static_cast<LONG>(v)) : v;
    return STATUS_SUCCESS;
}

namespace {

// The two overloads pick the wide or narrow formatter by character type, which lets the template
// below serve both widths.
size_t FormatInto(PWSTR dest, SIZE_T cch, PCWSTR format, va_list args, bool* truncated)
{
    return FormatWide(dest, cch, format, args, truncated);
}
size_t FormatInto(PSTR dest, SIZE_T cch, PCSTR format, va_list args, bool* truncated)
{
    return FormatNarrow(dest, cch, format, args, truncated);
}

// The bounded printers of both character widths: a destination of at least one and at most 0x7FFFFFFF
// characters; a result that does not fit is truncated and reported as STATUS_BUFFER_OVERFLOW.
template <typename Char>
NTSTATUS StringCchVPrintf(Char* dest, SIZE_T cchDest, const Char* format, va_list args)
{
    // A destination of 0 characters would leave no room even for a terminator.
    if (dest == nullptr || cchDest == 0 || cchDest > 0x7FFFFFFF) {
        return STATUS_INVALID_PARAMETER;
    }
    bool truncated = false;
    // The count written is not needed; only the truncation flag decides the status.
    FormatInto(dest, cchDest, format, args, &truncated);
    return truncated ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

}  // namespace

// The printers with an argument list hand it to their va_list form.
#define RTL_PRINTF_FORWARD(call)    \
    va_list args;                   \
    va_start(args, Format);         \
    const NTSTATUS status = (call); \
    va_end(args);                   \
    return status

NTSTATUS RtlStringCchVPrintfW(PWSTR Dest, SIZE_T cchDest, PCWSTR Format, va_list args)
{
    return StringCchVPrintf(Dest, cchDest, Format, args);
}

NTSTATUS RtlStringCchPrintfW(PWSTR Dest, SIZE_T cchDest, PCWSTR Format, ...)
{
    // The macro starts the argument list after Format and ends it once the call has returned.
    RTL_PRINTF_FORWARD(StringCchVPrintf(Dest, cchDest, Format, args));
}

NTSTATUS RtlStringCbPrintfW(PWSTR Dest, SIZE_T cbDest, PCWSTR Format, ...)
{
    // The byte count becomes characters by rounding down: 7 bytes give 3 characters.
    RTL_PRINTF_FORWARD(StringCchVPrintf(Dest, cbDest / sizeof(WCHAR), Format, args));
}

NTSTATUS RtlStringCchVPrintfA(PSTR Dest, SIZE_T cchDest, PCSTR Format, va_list args)
{
    return StringCchVPrintf(Dest, cchDest, Format, args);
}

NTSTATUS RtlStringCchPrintfA(PSTR Dest, SIZE_T cchDest, PCSTR Format, ...)
{
    RTL_PRINTF_FORWARD(StringCchVPrintf(Dest, cchDest, Format, args));
}

NTSTATUS RtlStringCbPrintfA(PSTR Dest, SIZE_T cbDest, PCSTR Format, ...)
{
    // Narrow characters are one byte each, so the byte count passes through unchanged.
    RTL_PRINTF_FORWARD(StringCchVPrintf(Dest, cbDest, Format, args));
}

#undef RTL_PRINTF_FORWARD

NTSTATUS RtlStringCchLengthW(PCWSTR s, SIZE_T cchMax, SIZE_T* length)
{
    if (s == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    SIZE_T n = 0;
    while (n < cchMax && s[n] != 0) {
        ++n;
    }
    // No terminator within cchMax is an error, and length is then left unwritten; a cchMax of 0
    // always fails.
    if (n == cchMax) {
        return STATUS_INVALID_PARAMETER;
    }
    if (length != nullptr) {
        *length = n;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RtlStringCchCopyW(PWSTR Dest, SIZE_T cchDest, PCWSTR Src)
{
    if (Dest == nullptr || cchDest == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    SIZE_T i = 0;
    // At most cchDest-1 characters are copied so the terminator always fits: with cchDest 4,
    // "hello" becomes "hel".
    for (; i + 1 < cchDest && Src[i] != 0; ++i) {
        Dest[i] = Src[i];
    }
    Dest[i] = 0;
    // A zero at the index where copying stopped means the whole source fit.
    return Src[i] == 0 ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS RtlStringCchCatW(PWSTR Dest, SIZE_T cchDest, PCWSTR Src)
{
    SIZE_T n = 0;
    // Finding Dest's terminator within cchDest proves n is below cchDest, so at least one
    // character remains for the copy.
    if (!NT_SUCCESS(RtlStringCchLengthW(Dest, cchDest, &n))) {
        return STATUS_INVALID_PARAMETER;
    }
    return RtlStringCchCopyW(Dest + n, cchDest - n, Src);
}

NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING Dest, PCWSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    // Capacity in characters is taken from MaximumLength, rounding down any odd byte.
    SIZE_T cch = Dest->MaximumLength / sizeof(WCHAR);
    NTSTATUS s = STATUS_INVALID_PARAMETER;
    if (cch > 0) {
        bool truncated = false;
        size_t n = FormatWide(Dest->Buffer, cch, Format, args, &truncated);
        // When the text did not fit, Length counts the cch-1 characters kept in front of the
        // terminator.
        Dest->Length = static_cast<USHORT>((n < cch ? n : cch - 1) * sizeof(WCHAR));
        s = truncated ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
    }
    va_end(args);
    return s;
}

BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version) { return Version <= g_ntddiVersion ? TRUE : FALSE; }
