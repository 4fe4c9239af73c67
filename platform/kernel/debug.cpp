// DbgPrint: every line is captured in the machine's debug log.
#include <cstdarg>
#include <cstdio>

#include "kernel_private.h"

namespace platform::detail {

namespace {
std::mutex g_logLock;
std::vector<std::string> g_log;
std::string g_partial;
bool g_echo = false;
}  // namespace

// Text is gathered in g_partial, and each newline completes one entry in g_log. For example,
// "a\nb" logs "a" and leaves "b" waiting.
void AppendDebugLine(const std::string& text)
{
    std::lock_guard<std::mutex> g(g_logLock);
    g_partial += text;
    size_t pos;
    while ((pos = g_partial.find('\n')) != std::string::npos) {
        g_log.push_back(g_partial.substr(0, pos));
        if (g_echo) {
            std::fprintf(stderr, "[dbg] %s\n", g_log.back().c_str());
        }
        g_partial.erase(0, pos + 1);
    }
}

// Clears both the finished lines and any unfinished text, and sets whether finished lines are also
// printed to stderr.
void ResetDebugLog(bool echo)
{
    std::lock_guard<std::mutex> g(g_logLock);
    g_log.clear();
    g_partial.clear();
    g_echo = echo;
}

// Returns a copy. Unfinished text without its newline is given as the last line.
std::vector<std::string> DebugLogLines()
{
    std::lock_guard<std::mutex> g(g_logLock);
    std::vector<std::string> out = g_log;
    if (!g_partial.empty()) {
        out.push_back(g_partial);
    }
    return out;
}

}  // namespace platform::detail

namespace {
ULONG PrintV(PCSTR Format, va_list args)
{
    char buf[1024];
    bool truncated = false;
    size_t n = platform::detail::FormatNarrow(buf, sizeof buf, Format, args, &truncated);
    // When n is 1024 or more, only the 1023 characters before the buffer's end are kept.
    platform::detail::AppendDebugLine(std::string(buf, n < sizeof buf ? n : sizeof buf - 1));
    return 0;
}
}  // namespace

// Always returns 0.
ULONG DbgPrint(PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    ULONG r = PrintV(Format, args);
    va_end(args);
    return r;
}

// The component and level are ignored, so every message is logged.
ULONG DbgPrintEx(ULONG, ULONG, PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    ULONG r = PrintV(Format, args);
    va_end(args);
    return r;
}
