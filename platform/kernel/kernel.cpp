// The Kernel: starts and stops one machine's clock, executors, debug log and registry hive.
#include <cstdio>

#include "kernel_private.h"
#include "platform/host/host_files.h"
#include "platform/host/registry_hive.h"

namespace platform {

namespace {
// At most one Kernel exists at a time; the constructor aborts on a second and the destructor
// clears this.
Kernel* g_current = nullptr;
}

namespace detail {

namespace {
RegistryHive* g_hive = nullptr;
}

// Without a running Kernel, callers get a function-local hive that lives for the whole process.
RegistryHive& Hive()
{
    if (g_hive == nullptr) {
        static RegistryHive fallback;
        return fallback;
    }
    return *g_hive;
}

void SetHive(RegistryHive* hive) { g_hive = hive; }

std::vector<std::string> DebugLogLines();

}  // namespace detail

// The clock state is set under the dispatcher lock before any thread is attached or started. The
// constructing thread is counted as active before the executors and the stuck watch start. A
// nonpositive scale falls back to 1.0.
Kernel::Kernel(const KernelOptions& options) : m_options(options), m_registry(std::make_unique<RegistryHive>())
{
    if (g_current != nullptr) {
        std::fprintf(stderr, "platform: a second Kernel while one runs\n");
        std::abort();
    }
    g_current = this;
    // The machine's files (its pool's memory among them) never take a standard stream's number.
    KeepStandardStreamsTaken();
    auto& d = detail::D();
    {
        detail::DispatcherLock l;
        d.mode = options.clock;
        d.scale = options.scale > 0 ? options.scale : 1.0;
        d.virtualNow.store(detail::kBootTime);
        d.machineBase = detail::kBootTime;
        d.realBase = std::chrono::steady_clock::now();
        d.active = 0;
        d.running = true;
    }
    detail::g_ntddiVersion = options.ntddiVersion;
    detail::g_timerResolutionHolders = 0;
    detail::ResetDebugLog(options.echoDebugPrint);
    detail::SetHive(m_registry.get());
    detail::ResetLockOrder();
    AttachCurrentThread();
    detail::StartExecutors(options.workerThreads);
    detail::StartStuckWatch(options.stuckReportMs);
}

// Watchers and executors stop before threads, and the current thread detaches before objects,
// interfaces and the hive are reset. Then the clock returns to real time with no active threads,
// and g_current is cleared last.
Kernel::~Kernel()
{
    detail::StopStuckWatch();
    detail::StopExecutors();
    detail::StopThreads();
    DetachCurrentThread();
    detail::ResetObjects();
    detail::ResetDeviceInterfaces();
    detail::ResetPortCls();
    detail::SetHive(nullptr);
    detail::ResetLockOrder();
    auto& d = detail::D();
    {
        detail::DispatcherLock l;
        d.running = false;
        d.mode = ClockMode::Realtime;
        d.active = 0;
    }
    g_current = nullptr;
}

Kernel* Kernel::Current() { return g_current; }

int64_t Kernel::Now() const { return detail::D().Now(); }

// A negative interval is relative, in 100-ns units: 5 ms becomes -50000.
void Kernel::Sleep(int64_t milliseconds)
{
    LARGE_INTEGER t;
    t.QuadPart = -milliseconds * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

// The predicate is checked before any sleep, so an already-true condition returns at once. The
// limit is scaled by 10000 to the same 100-ns units as Now(). False comes only from a check made
// at or after the deadline.
bool Kernel::WaitFor(const std::function<bool()>& predicate, int64_t limitMs, int64_t pollMs)
{
    int64_t end = Now() + limitMs * 10000;
    while (!predicate()) {
        if (Now() >= end) {
            return false;
        }
        Sleep(pollMs);
    }
    return true;
}

void Kernel::SetNtddiVersion(ULONG version) { detail::g_ntddiVersion = version; }

// Depends only on whether any holder exists, not on how many.
ULONG Kernel::TimerResolution() const { return detail::g_timerResolutionHolders.load() > 0 ? 10000 : 156250; }

ULONG Kernel::TimerResolutionHolders() const { return detail::g_timerResolutionHolders.load(); }

std::vector<std::string> Kernel::DebugLog() const { return detail::DebugLogLines(); }

void Kernel::ClearDebugLog() { detail::ResetDebugLog(m_options.echoDebugPrint); }

bool Kernel::DebugLogContains(const std::string& text) const
{
    for (const auto& line : DebugLog()) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

RegistryHive& Kernel::Registry() { return *m_registry; }

// The per-thread machine flag makes repeated attaches count once in active.
void Kernel::AttachCurrentThread()
{
    auto& d = detail::D();
    auto& self = detail::Self();
    detail::DispatcherLock l;
    if (!self.machine) {
        self.machine = true;
        d.active++;
    }
}

// After active drops, MaybeAdvance runs under the same lock.
void Kernel::DetachCurrentThread()
{
    auto& d = detail::D();
    auto& self = detail::Self();
    detail::DispatcherLock l;
    if (self.machine) {
        self.machine = false;
        d.active--;
        detail::MaybeAdvance(l);
    }
}

// Inside the new thread, only self.machine is set, because active was already raised here. The
// exit path clears the flag, decrements active and calls MaybeAdvance under one lock.
std::thread Kernel::StartThread(std::function<void()> body)
{
    auto& d = detail::D();
    {
        detail::DispatcherLock l;
        d.active++;  // counted before it exists, so time cannot pass it by
    }
    return std::thread([body = std::move(body)] {
        auto& self = detail::Self();
        {
            detail::DispatcherLock l;
            self.machine = true;
        }
        body();
        auto& dd = detail::D();
        detail::DispatcherLock l;
        self.machine = false;
        dd.active--;
        detail::MaybeAdvance(l);
    });
}

namespace {

// The code point of the UTF-8 sequence at s[at] and its length; 0 when the bytes there are not one (a stray or
// missing continuation byte, an overlong form, a surrogate, a value past U+10FFFF).
size_t DecodeU8(std::string_view s, size_t at, char32_t* cp)
{
    const auto c = static_cast<unsigned char>(s[at]);
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    // The lead byte sets the length: C2–DF gives 2, E0–EF gives 3 and F0–F4 gives 4. C0, C1 and F5
    // and up start no valid sequence. A sequence running past the end returns 0.
    const size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || at + n > s.size()) {
        return 0;
    }
    // The mask keeps the lead byte's payload: 0x1F for 2, 0x0F for 3 and 0x07 for 4. For C3 A9, v
    // is 0x03, then (0x03<<6)|0x29 gives 0xE9.
    char32_t v = c & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(s[at + i]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        v = (v << 6) | (b & 0x3F);
    }
    // Rejects overlong forms by minimum value per length; for example, E0 80 80 decodes to 0,
    // which is below 0x800.
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kLeast[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        return 0;
    }
    *cp = v;
    return n;
}

void AppendU16(std::u16string& out, char32_t cp)
{
    // For U+1F600, cp becomes 0xF600, giving the pair 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
        out += static_cast<char16_t>(cp);
    }
}

}  // namespace

std::u16string ToU16(const std::string& s)
{
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        // Starts as '?' because DecodeU8 leaves cp untouched on failure. Each bad byte becomes one
        // '?' and the scan moves on by one byte.
        char32_t cp = u'?';
        const size_t n = DecodeU8(s, i, &cp);
        AppendU16(out, cp);
        i += n == 0 ? 1 : n;
    }
    return out;
}

// On failure, returns false with out holding the text converted before the bad byte.
bool ToU16Checked(std::string_view s, std::u16string* out)
{
    out->clear();
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        const size_t n = DecodeU8(s, i, &cp);
        if (n == 0) {
            return false;
        }
        AppendU16(*out, cp);
        i += n;
    }
    return true;
}

std::string ToU8(const std::u16string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // Only a high surrogate directly followed by a low one is combined. Any other surrogate
        // unit goes through the three-byte branch as is.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string ToU8(PCUNICODE_STRING s)
{
    if (s == nullptr || s->Buffer == nullptr) {
        return {};
    }
    // Length counts bytes, so dividing by sizeof(WCHAR) gives code units. The buffer is read by
    // length, not to a terminator.
    return ToU8(std::u16string(s->Buffer, s->Length / sizeof(WCHAR)));
}

}  // namespace platform
