// The stuck-machine watch: when every machine thread waits without a time-out and nothing is due (no timer, no
// DPC, no work item, no bus frame: each of those keeps a thread running or waiting with a deadline), nothing
// inside the machine can wake any of them. A host thread watches for that state; once it lasts (a thread outside
// the machine may still be about to signal), every waiter is reported with the objects it waits for and the call
// that waits, instead of the machine hanging silently.
#include <cstdio>

#include "../kernel/kernel_private.h"

namespace platform::detail {

namespace {

struct Watch {
    std::mutex lock;
    std::condition_variable cv;
    bool stopping = false;
    std::thread thread;
};

Watch& W()
{
    static Watch w;
    return w;
}

const char* ObjectName(UCHAR type)
{
    switch (type) {
    case EventNotificationObject: return "notification event";
    case EventSynchronizationObject: return "synchronization event";
    case MutantObject: return "mutex";
    case SemaphoreObject: return "semaphore";
    case ThreadObject: return "thread";
    case TimerNotificationObject:
    case TimerSynchronizationObject: return "timer";
    }
    return "object";
}

std::string Pointer(const void* p)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// Under the dispatcher lock: true when no machine thread runs and no waiter has a deadline.
bool StuckUnderLock()
{
    auto& d = D();
    if (!d.running || d.active > 0 || d.waiters.empty()) {
        return false;
    }
    for (ThreadRecord* r : d.waiters) {
        if (r->deadline != kNoDeadline) {
            return false;
        }
    }
    return true;
}

// Under the dispatcher lock: one line per waiter.
std::string DescribeWaitersUnderLock()
{
    std::string text = "every machine thread waits for ever and nothing is due:";
    for (ThreadRecord* r : D().waiters) {
        text += "\n  ";
        text += r->machine ? "thread " : "thread outside the machine ";
        text += Pointer(r->kthread);
        if (r->start != nullptr) {
            text += " (system thread " + CallerName(r->start) + ")";
        }
        text += " in ";
        text += r->call != nullptr ? r->call : "a wait";
        if (r->caller != nullptr) {
            text += " called from " + CallerName(r->caller);
        }
        text += r->count > 1 ? (r->waitType == WaitAll ? " waits for all of" : " waits for any of") : " waits for";
        for (ULONG i = 0; i < r->count; ++i) {
            auto* h = static_cast<DISPATCHER_HEADER*>(const_cast<void*>(r->objects[i]));
            text += std::string(i > 0 ? "," : "") + " the " + ObjectName(h->Type) + " " + Pointer(h);
            if (h->Type == MutantObject) {
                auto* m = reinterpret_cast<KMUTEX*>(h);
                text += " (owned by thread " + Pointer(m->OwnerThread) + ")";
            }
        }
    }
    return text;
}

void WatchLoop(unsigned graceMs)
{
    auto& w = W();
    auto& d = D();
    auto period = std::chrono::milliseconds(std::max(1u, std::min(100u, graceMs / 4 + 1)));
    bool stuck = false;
    uint64_t stuckWakes = 0;
    uint64_t reportedWakes = UINT64_MAX;
    auto since = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> wl(w.lock);
    while (!w.stopping) {
        w.cv.wait_for(wl, period);
        if (w.stopping) {
            break;
        }
        std::string report;
        {
            DispatcherLock l;
            if (!StuckUnderLock()) {
                stuck = false;
                continue;
            }
            auto now = std::chrono::steady_clock::now();
            if (!stuck || stuckWakes != d.wakes) {
                stuck = true;
                stuckWakes = d.wakes;
                since = now;
                continue;
            }
            if (now - since < std::chrono::milliseconds(graceMs) || reportedWakes == d.wakes) {
                continue;
            }
            reportedWakes = d.wakes;
            report = DescribeWaitersUnderLock();
        }
        wl.unlock();
        Violate(verifier::Violation::StuckMachine, "the machine's scheduler", nullptr, 0, report);
        wl.lock();
    }
}

}  // namespace

void StartStuckWatch(unsigned graceMs)
{
    auto& w = W();
    {
        std::lock_guard<std::mutex> g(w.lock);
        w.stopping = false;
    }
    w.thread = std::thread(WatchLoop, graceMs);
}

void StopStuckWatch()
{
    auto& w = W();
    {
        std::lock_guard<std::mutex> g(w.lock);
        w.stopping = true;
    }
    w.cv.notify_all();
    if (w.thread.joinable()) {
        w.thread.join();
    }
}

}  // namespace platform::detail
