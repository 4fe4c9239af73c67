// System threads: real host threads that take part in the machine's time. A host thread whose system thread has
// ended waits for the next one to be created and runs it, as the kernel reuses its thread stacks: creating a
// system thread costs the machine no host thread once one has ended.
#include <algorithm>
#include <cfenv>
#include <chrono>

#include "kernel_private.h"

namespace platform::detail {

namespace {

struct ThreadExit {
    NTSTATUS status;
};

struct HostThread;

struct SystemThread {
    std::unique_ptr<ThreadRecord> record;
    KTHREAD* kthread = nullptr;
    PKSTART_ROUTINE start = nullptr;
    PVOID context = nullptr;
    std::fenv_t floatEnvironment{};  // the creator's, which a new host thread would inherit
    HostThread* host = nullptr;
    std::atomic<bool> ended{false};
};

struct HostThread {
    std::thread thread;
    std::mutex lock;
    std::condition_variable cv;
    SystemThread* next = nullptr;  // handed over by the creator
    bool quit = false;
};

std::mutex g_threadsLock;
std::vector<std::unique_ptr<SystemThread>> g_threads;  // created and not yet reaped
std::vector<std::unique_ptr<HostThread>> g_hosts;      // every host thread not yet joined
std::vector<HostThread*> g_idle;                       // host threads waiting for a system thread to run

void ReapEnded()
{
    std::vector<std::unique_ptr<SystemThread>> ended;
    {
        std::lock_guard<std::mutex> g(g_threadsLock);
        for (auto it = g_threads.begin(); it != g_threads.end();) {
            if ((*it)->ended.load()) {
                ended.push_back(std::move(*it));
                it = g_threads.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void RunSystemThread(SystemThread* st)
{
    SetSelf(st->record.get());
    CurrentIrql() = PASSIVE_LEVEL;
    ForgetHeldLocks();
    std::fesetenv(&st->floatEnvironment);
    try {
        st->start(st->context);
    } catch (const ThreadExit&) {
    }
    if (CurrentIrql() != PASSIVE_LEVEL) {
        Violate(verifier::Violation::IrqlMismatch, "PsTerminateSystemThread", reinterpret_cast<void*>(st->start), 0,
                "a system thread ended at IRQL " + std::to_string(CurrentIrql()));
    }
    {
        // Free for the next system thread before this one's end is seen, so that a creator woken by the end finds
        // this host thread waiting.
        std::lock_guard<std::mutex> g(g_threadsLock);
        g_idle.push_back(st->host);
    }
    KTHREAD* kthread = st->kthread;
    {
        DispatcherLock l;
        kthread->Header.SignalState = 1;
        WakeWaiters(l);
        st->record->machine = false;
        D().active--;
        MaybeAdvance(l);
    }
    ObDereferenceObject(kthread);  // the running thread's own reference
    SetSelf(nullptr);
    st->ended.store(true);  // the record may be freed from here on
}

void HostMain(HostThread* host)
{
    for (;;) {
        SystemThread* st;
        {
            std::unique_lock<std::mutex> g(host->lock);
            host->cv.wait(g, [host] { return host->next != nullptr || host->quit; });
            if (host->next == nullptr) {
                return;
            }
            st = host->next;
            host->next = nullptr;
        }
        RunSystemThread(st);
    }
}

// Runs the system thread on a waiting host thread, or on a new one.
void Dispatch(SystemThread* st)
{
    HostThread* host = nullptr;
    bool fresh = false;
    {
        std::lock_guard<std::mutex> g(g_threadsLock);
        if (!g_idle.empty()) {
            host = g_idle.back();
            g_idle.pop_back();
        } else {
            g_hosts.push_back(std::make_unique<HostThread>());
            host = g_hosts.back().get();
            fresh = true;
        }
    }
    st->host = host;
    {
        std::lock_guard<std::mutex> g(host->lock);
        host->next = st;
        if (fresh) {
            host->thread = std::thread(HostMain, host);
        }
    }
    if (!fresh) {
        host->cv.notify_one();
    }
}

}  // namespace

void StopThreads()
{
    ReapEnded();
    std::vector<std::unique_ptr<SystemThread>> running;
    {
        std::lock_guard<std::mutex> g(g_threadsLock);
        running.swap(g_threads);
    }
    std::vector<HostThread*> stuck;
    for (auto& t : running) {
        // A thread that has signalled its end (its object, or an exit event its creator waited for) is only
        // returning: give it a moment to finish before calling it a leak.
        for (int i = 0; i < 1000 && !t->ended.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (t->ended.load()) {
            continue;
        }
        Violate(verifier::Violation::ThreadLeak, "Kernel shutdown", nullptr, 0,
                "a system thread still runs when the machine stops");
        stuck.push_back(t->host);
        t.release();  // it still runs: its record must outlive it
    }
    std::vector<std::unique_ptr<HostThread>> hosts;
    {
        std::lock_guard<std::mutex> g(g_threadsLock);
        hosts.swap(g_hosts);
        g_idle.clear();
    }
    for (auto& host : hosts) {
        if (std::find(stuck.begin(), stuck.end(), host.get()) != stuck.end()) {
            host->thread.detach();
            host.release();
            continue;
        }
        {
            std::lock_guard<std::mutex> g(host->lock);
            host->quit = true;
        }
        host->cv.notify_one();
        host->thread.join();
    }
}

}  // namespace platform::detail

using namespace platform::detail;

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG, OBJECT_ATTRIBUTES*, HANDLE, CLIENT_ID* ClientId,
                              PKSTART_ROUTINE StartRoutine, PVOID StartContext)
{
    if (ThreadHandle == nullptr || StartRoutine == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ReapEnded();
    auto st = std::make_unique<SystemThread>();
    st->record = std::make_unique<ThreadRecord>();
    auto* kthread = new KTHREAD{};
    kthread->Header.Type = ThreadObject;
    kthread->Header.SignalState = 0;
    kthread->Priority = 8;
    kthread->Record = st->record.get();
    st->kthread = kthread;
    st->start = StartRoutine;
    st->context = StartContext;
    std::fegetenv(&st->floatEnvironment);
    st->record->kthread = kthread;
    st->record->machine = true;
    st->record->start = reinterpret_cast<const void*>(StartRoutine);
    // One reference for the handle, one for the running thread.
    RegisterObject(kthread, ObjectKind::Thread, 2, [kthread] { delete kthread; });
    *ThreadHandle = CreateHandle(ObjectKind::Thread, kthread, nullptr, __builtin_return_address(0));
    if (ClientId != nullptr) {
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(4);
        ClientId->UniqueThread = kthread;
    }
    {
        DispatcherLock l;
        D().active++;
    }
    SystemThread* raw = st.get();
    {
        std::lock_guard<std::mutex> g(g_threadsLock);
        g_threads.push_back(std::move(st));
    }
    Dispatch(raw);
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) { throw ThreadExit{ExitStatus}; }

PKTHREAD KeGetCurrentThread() { return Self().kthread; }

PETHREAD PsGetCurrentThread() { return Self().kthread; }

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority)
{
    DispatcherLock l;
    KPRIORITY old = Thread->Priority;
    Thread->Priority = Priority;
    return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread)
{
    DispatcherLock l;
    return Thread->Priority;
}
