// Violation reporting: fatal by default, recorded while a Capture exists.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>

#include "../kernel/kernel_private.h"

namespace platform::verifier {

namespace {
// g_lock guards g_captures and g_reports; Violate takes it too, so a report from any thread is
// appended or printed consistently with Capture creation and destruction.
std::mutex g_lock;
// The number of live Capture objects; while it is above zero Violate records reports instead of
// aborting, and nested captures share one list.
int g_captures = 0;
std::vector<Report> g_reports;
}  // namespace

// The phrase printed for each kind; a value with no case gets "violation".
const char* ViolationName(Violation v)
{
    switch (v) {
    case Violation::Leak: return "pool leak";
    case Violation::DoubleFree: return "double or foreign free";
    case Violation::WrongTagFree: return "free with the wrong tag";
    case Violation::FreeOfActiveObject: return "free of an active timer or DPC";
    case Violation::WaitAtDispatch: return "wait at DISPATCH_LEVEL";
    case Violation::MutexAtDispatch: return "mutex taken at DISPATCH_LEVEL";
    case Violation::PagedAtDispatch: return "paged pool or pageable code at DISPATCH_LEVEL";
    case Violation::SpinLockRecursion: return "spin lock taken twice";
    case Violation::SpinLockNotHeld: return "spin lock released that is not held";
    case Violation::MutexNotOwned: return "mutex released that is not owned";
    case Violation::IrqlMismatch: return "IRQL mismatch";
    case Violation::BadObject: return "not a kernel object";
    case Violation::ThreadLeak: return "system thread left running";
    case Violation::Assertion: return "assertion failed";
    case Violation::IrpMisuse: return "I/O request misused";
    case Violation::LockOrder: return "locks taken in both orders";
    case Violation::StuckMachine: return "stuck machine";
    case Violation::IoLeftAtUnload: return "request or memory descriptor left at unload";
    case Violation::HandleLeak: return "kernel handle left open at unload";
    case Violation::PoolCorruption: return "special pool overrun";
    case Violation::UserMapping: return "mapping into a process misused";
    case Violation::BufferedCopyBack: return "buffered copy-back past the output buffer";
    case Violation::UnhandledException: return "kernel exception not handled";
    }
    return "violation";
}

Capture::Capture()
{
    std::lock_guard<std::mutex> g(g_lock);
    // Only the outermost capture starts with an empty list, so an inner Capture does not discard
    // what an outer one is still collecting.
    if (g_captures++ == 0) {
        g_reports.clear();
    }
}

Capture::~Capture()
{
    std::lock_guard<std::mutex> g(g_lock);
    // The last capture to go empties the list, so stale reports never show up in the next capture.
    if (--g_captures == 0) {
        g_reports.clear();
    }
}

std::vector<Report> Capture::Reports() const
{
    std::lock_guard<std::mutex> g(g_lock);
    // The copy is taken under the lock, so the caller can inspect it while other threads keep
    // reporting.
    return g_reports;
}

size_t Capture::Count(Violation kind) const
{
    std::lock_guard<std::mutex> g(g_lock);
    size_t n = 0;
    for (const Report& r : g_reports) {
        n += r.kind == kind ? 1 : 0;
    }
    return n;
}

// Reports one violation per outstanding request or descriptor and one HandleLeak per open handle,
// all under the call "unload of" and the driver's name, and returns their total: two requests and
// one handle give 3. Without a Capture the first report aborts.
size_t CheckUnload(const char* driverName)
{
    std::string when = std::string("unload of ") + (driverName != nullptr ? driverName : "the driver");
    auto io = detail::OutstandingIo();
    // Each outstanding-I/O entry carries its own violation kind.
    for (const auto& [kind, text] : io) {
        detail::Violate(kind, when.c_str(), nullptr, 0, text);
    }
    auto handles = detail::OpenHandles();
    for (const std::string& text : handles) {
        detail::Violate(Violation::HandleLeak, when.c_str(), nullptr, 0, text + " is still open");
    }
    return io.size() + handles.size();
}

// The list is emptied but the capture count is unchanged, so later reports are still recorded.
void Capture::Clear()
{
    std::lock_guard<std::mutex> g(g_lock);
    g_reports.clear();
}

}  // namespace platform::verifier

namespace platform::detail {

// Looks up the address with dladdr and demangles the symbol, falling back to the mangled name when
// demangling fails and to the hex address when no symbol covers it; a null address gives "?".
std::string CallerName(const void* address)
{
    if (address == nullptr) {
        return "?";
    }
    Dl_info info{};
    if (dladdr(address, &info) != 0 && info.dli_sname != nullptr) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
        // __cxa_demangle returns a malloc'd buffer, and free of null is harmless when demangling
        // failed.
        std::free(demangled);
        return name;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", address);
    return buf;
}

void Violate(verifier::Violation kind, const char* call, const void* callerAddress, ULONG tag,
             const std::string& text)
{
    verifier::Report r{kind, call != nullptr ? call : "?", CallerName(callerAddress), tag, text};
    {
        std::lock_guard<std::mutex> g(verifier::g_lock);
        // While any Capture lives, the report is stored and the caller carries on; otherwise it is
        // printed and the process aborts.
        if (verifier::g_captures > 0) {
            verifier::g_reports.push_back(r);
            return;
        }
    }
    // The string returned by TagText lives until the end of the full expression, so its c_str
    // stays valid during fprintf.
    std::fprintf(stderr, "VERIFIER: %s in %s, called from %s%s%s: %s\n", verifier::ViolationName(kind),
                 r.call.c_str(), r.caller.c_str(), tag != 0 ? ", tag '" : "",
                 tag != 0 ? (verifier::TagText(tag) + "'").c_str() : "", text.c_str());
    // abort does not flush stdio buffers, so the message is flushed first.
    std::fflush(stderr);
    std::abort();
}

}  // namespace platform::detail

// __builtin_return_address(0) is the code that called this function, so the report names the
// asserting site.
void PlatformAssertFailed(const char* expression, const char* file, int line)
{
    platform::detail::Violate(platform::verifier::Violation::Assertion, "ASSERT", __builtin_return_address(0), 0,
                              std::string(expression) + " at " + file + ":" + std::to_string(line));
}
