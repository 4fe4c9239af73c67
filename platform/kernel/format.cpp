// A bounded printf for narrow and UTF-16 output, with the kernel's string conversions.
#include <cstdio>

#include "kernel_private.h"

namespace platform::detail {

namespace {

// Collects formatted characters into the caller's buffer of capacity units. One unit is always
// left free for the terminator that Format writes at the end. length counts only what was actually
// stored.
template <typename Out>
struct Sink {
    Out* out;
    size_t capacity;  // characters including the terminator
    size_t length = 0;
    bool truncated = false;

    // A character that does not fit is dropped and truncated is set, so length stops growing; with
    // capacity 5, at most 4 characters are stored. Narrow sinks keep the low byte and wide sinks
    // the low 16 bits.
    void Put(char32_t c)
    {
        if (length + 1 < capacity) {
            out[length++] = static_cast<Out>(c);
        } else {
            truncated = true;
        }
    }
};

// Appends UTF-16 text to a sink; narrow sinks receive UTF-8.
template <typename Out>
void PutWide(Sink<Out>& s, const WCHAR* w, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        char32_t c = w[i];
        if constexpr (sizeof(Out) == 1) {
            // A high surrogate followed by a low one becomes one code point: D83D DE00 gives
            // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as four bytes. A lone surrogate
            // falls through and is written as three bytes.
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (w[i + 1] - 0xDC00);
                ++i;
            }
            if (c < 0x80) {
                s.Put(c);
            } else if (c < 0x800) {
                s.Put(0xC0 | (c >> 6));
                s.Put(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                s.Put(0xE0 | (c >> 12));
                s.Put(0x80 | ((c >> 6) & 0x3F));
                s.Put(0x80 | (c & 0x3F));
            } else {
                s.Put(0xF0 | (c >> 18));
                s.Put(0x80 | ((c >> 12) & 0x3F));
                s.Put(0x80 | ((c >> 6) & 0x3F));
                s.Put(0x80 | (c & 0x3F));
            }
        } else {
            // Wide sinks take the UTF-16 units unchanged, surrogate pairs included.
            s.Put(c);
        }
    }
}

template <typename Out>
void PutNarrow(Sink<Out>& s, const char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        s.Put(static_cast<unsigned char>(p[i]));
    }
}

template <typename Out>
void Pad(Sink<Out>& s, size_t have, int width, bool left, char fill, const std::string& body)
{
    // Padding is only the amount by which width exceeds have: width 5 and have 2 give 3 fill
    // characters. Padding for left-justified text goes after the body and is always spaces,
    // whatever fill says.
    size_t pad = width > 0 && static_cast<size_t>(width) > have ? width - have : 0;
    if (!left) {
        for (size_t i = 0; i < pad; ++i) {
            s.Put(static_cast<unsigned char>(fill));
        }
    }
    PutNarrow(s, body.data(), body.size());
    if (left) {
        for (size_t i = 0; i < pad; ++i) {
            s.Put(' ');
        }
    }
}

template <typename In, typename Out>
size_t Format(Sink<Out>& s, const In* f, va_list args)
{
    constexpr bool wideFormat = sizeof(In) == 2;
    // Literal characters are copied through. Each '%' is parsed as flags, width, precision and a
    // length modifier, then dispatched on its conversion character.
    while (*f != 0) {
        if (*f != '%') {
            s.Put(static_cast<char32_t>(*f++));
            continue;
        }
        ++f;
        if (*f == '%') {
            s.Put('%');
            ++f;
            continue;
        }
        bool left = false;
        char fill = ' ';
        bool plus = false;
        for (;; ++f) {
            if (*f == '-') {
                left = true;
            } else if (*f == '0') {
                fill = '0';
            } else if (*f == '+') {
                plus = true;
            } else if (*f == ' ' || *f == '#') {
            } else {
                break;
            }
        }
        int width = 0;
        // A '*' width comes from the arguments. A negative one yields no padding rather than
        // left-justification, because left is not set.
        if (*f == '*') {
            width = va_arg(args, int);
            ++f;
        }
        while (*f >= '0' && *f <= '9') {
            width = width * 10 + (*f++ - '0');
        }
        int precision = -1;
        if (*f == '.') {
            ++f;
            precision = 0;
            if (*f == '*') {
                precision = va_arg(args, int);
                ++f;
            }
            while (*f >= '0' && *f <= '9') {
                precision = precision * 10 + (*f++ - '0');
            }
        }
        // 'hh' is treated as 'h', and 'I64' as 'll'.
        enum { None, H, L, LL, W, Z } len = None;
        if (*f == 'h') {
            len = H;
            ++f;
            if (*f == 'h') {
                ++f;
            }
        } else if (*f == 'l') {
            len = L;
            ++f;
            if (*f == 'l') {
                len = LL;
                ++f;
            }
        } else if (*f == 'w') {
            len = W;
            ++f;
        } else if (*f == 'z') {
            len = Z;
            ++f;
        } else if (f[0] == 'I' && f[1] == '6' && f[2] == '4') {
            len = LL;
            f += 3;
        }
        In conv = *f;
        // A format that ends in '%' or in a modifier emits nothing for it and stops here.
        if (conv == 0) {
            break;
        }
        ++f;
        char buf[64];
        switch (conv) {
        case 'd':
        case 'i': {
            // Only ll, I64 and z read a long long; every other length reads an int. With h, only
            // the low 16 bits are then kept, as a signed short.
            long long v = len == LL ? va_arg(args, long long) : len == Z ? va_arg(args, long long) : va_arg(args, int);
            if (len == H) {
                v = static_cast<short>(v);
            }
            int n = std::snprintf(buf, sizeof buf, plus ? "%+lld" : "%lld", v);
            std::string body(buf, n);
            // With zero fill, the sign is written before the zeros so that they sit between the
            // sign and the digits. Otherwise %5d of 42 gives three spaces, then "42".
            if (fill == '0' && !left && (body[0] == '-' || body[0] == '+')) {
                s.Put(static_cast<unsigned char>(body[0]));
                Pad(s, body.size(), width - 1, left, fill, body.substr(1));
            } else {
                Pad(s, body.size(), width, left, left ? ' ' : fill, body);
            }
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            unsigned long long v = len == LL || len == Z ? va_arg(args, unsigned long long) : va_arg(args, unsigned);
            if (len == H) {
                v = static_cast<unsigned short>(v);
            }
            const char* spec = conv == 'u' ? "%llu" : conv == 'x' ? "%llx" : "%llX";
            int n = std::snprintf(buf, sizeof buf, spec, v);
            Pad(s, n, width, left, left ? ' ' : fill, std::string(buf, n));
            break;
        }
        case 'p': {
            void* v = va_arg(args, void*);
            // Pointers print as 16 uppercase hex digits with leading zeros, so 0x1234 becomes
            // 0000000000001234. Width pads with spaces only.
            int n = std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(v)));
            Pad(s, n, width, left, ' ', std::string(buf, n));
            break;
        }
        case 'c':
        case 'C': {
            int v = va_arg(args, int);
            // %c in a narrow format keeps the low byte; %C, or any %c in a wide format, keeps 16
            // bits. Width is not applied.
            s.Put(static_cast<char32_t>(v & (wideFormat || conv == 'C' ? 0xFFFF : 0xFF)));
            break;
        }
        case 'Z': {
            // %wZ: a UNICODE_STRING
            auto* u = va_arg(args, const UNICODE_STRING*);
            // Length is in bytes, hence the division; the buffer need not end in a NUL.
            if (u == nullptr || u->Buffer == nullptr) {
                PutNarrow(s, "(null)", 6);
            } else {
                PutWide(s, u->Buffer, u->Length / sizeof(WCHAR));
            }
            break;
        }
        case 's':
        case 'S': {
            // 'w' forces a wide argument and 'h' a narrow one. Otherwise %s matches the format's
            // own width and %S takes the other, so in FormatNarrow %s is char and %S is WCHAR, and
            // in FormatWide the reverse.
            bool wideArg = len == W || (len != H && ((conv == 's') == wideFormat));
            if (wideArg) {
                auto* w = va_arg(args, const WCHAR*);
                // A null wide string prints "(null)" with no padding, unlike the narrow case
                // below.
                if (w == nullptr) {
                    PutNarrow(s, "(null)", 6);
                    break;
                }
                size_t n = 0;
                // Precision caps the UTF-16 units taken. Width is also counted in those units, not
                // in the UTF-8 bytes a narrow sink receives.
                while (w[n] != 0 && (precision < 0 || n < static_cast<size_t>(precision))) {
                    ++n;
                }
                if (!left) {
                    for (int i = static_cast<int>(n); i < width; ++i) {
                        s.Put(' ');
                    }
                }
                PutWide(s, w, n);
                if (left) {
                    for (int i = static_cast<int>(n); i < width; ++i) {
                        s.Put(' ');
                    }
                }
            } else {
                auto* c = va_arg(args, const char*);
                if (c == nullptr) {
                    c = "(null)";
                }
                size_t n = 0;
                while (c[n] != 0 && (precision < 0 || n < static_cast<size_t>(precision))) {
                    ++n;
                }
                Pad(s, n, width, left, ' ', std::string(c, n));
            }
            break;
        }
        case 'f':
        case 'g': {
            double v = va_arg(args, double);
            // Precision defaults to 6, as in printf: %f of 1.5 gives "1.500000".
            int n = std::snprintf(buf, sizeof buf, conv == 'f' ? "%.*f" : "%.*g", precision < 0 ? 6 : precision, v);
            Pad(s, n, width, left, left ? ' ' : fill, std::string(buf, n));
            break;
        }
        default:
            // An unknown conversion is echoed as '%' plus its character, with flags, width and
            // precision dropped: "%5q" prints "%q".
            s.Put('%');
            s.Put(static_cast<char32_t>(conv));
            break;
        }
    }
    // The terminator lands just after the stored text, which Put keeps below capacity. A zero
    // capacity gets no terminator at all.
    if (s.capacity > 0) {
        s.out[s.length < s.capacity ? s.length : s.capacity - 1] = 0;
    }
    return s.length;
}

}  // namespace

// Returns the number of characters stored, not counting the terminator, so a truncated result is
// capacity − 1 long. truncated, when given, reports whether anything was dropped. args is
// consumed.
size_t FormatNarrow(char* out, size_t capacity, const char* format, va_list args, bool* truncated)
{
    Sink<char> s{out, capacity};
    size_t n = Format(s, format, args);
    if (truncated != nullptr) {
        *truncated = s.truncated;
    }
    return n;
}

// Works the same way as FormatNarrow for UTF-16 output: the count is in WCHAR units, and %s with
// no modifier takes a WCHAR string.
size_t FormatWide(WCHAR* out, size_t capacity, const WCHAR* format, va_list args, bool* truncated)
{
    Sink<WCHAR> s{out, capacity};
    size_t n = Format(s, format, args);
    if (truncated != nullptr) {
        *truncated = s.truncated;
    }
    return n;
}

}  // namespace platform::detail
