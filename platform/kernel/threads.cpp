// System threads: real host threads that take part in the machine's time.
#include <algorithm>
#include <chrono>

#include "kernel_private.h"

namespace platform::detail {

namespace {

struct ThreadExit {
    NTSTATUS status;
};

struct SystemThread {
    std::thread thread;
    std::unique_ptr<ThreadRecord> record;
    KTHREAD* kthread = nullptr;
    std::atomic<bool> ended{false};
};

std::mutex g_threadsLock;
std::vector<std::unique_ptr<SystemThread>> g_threads;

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
    for (auto& t : ended) {
        t->thread.join();
    }
}

void ThreadMain(SystemThread* st, PKSTART_ROUTINE start, PVOID context)
{
    SetSelf(st->record.get());
    CurrentIrql() = PASSIVE_LEVEL;
    try {
        start(context);
    } catch (const ThreadExit&) {
    }
    if (CurrentIrql() != PASSIVE_LEVEL) {
        Violate(verifier::Violation::IrqlMismatch, "PsTerminateSystemThread", reinterpret_cast<void*>(start), 0,
                "a system thread ended at IRQL " + std::to_string(CurrentIrql()));
    }
    KTHREAD* kthread = st->kthread;
    {
        std::unique_lock<std::mutex> l(D().lock);
        kthread->Header.SignalState = 1;
        WakeWaiters(l);
        st->record->machine = false;
        D().active--;
        MaybeAdvance(l);
    }
    ObDereferenceObject(kthread);  // the running thread's own reference
    st->ended.store(true);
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
    for (auto& t : running) {
        // A thread that has signalled its end (its object, or an exit event its creator waited for) is only
        // returning: give it a moment to finish before calling it a leak.
        for (int i = 0; i < 1000 && !t->ended.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (t->ended.load()) {
            t->thread.join();
            continue;
        }
        Violate(verifier::Violation::ThreadLeak, "Kernel shutdown", nullptr, 0,
                "a system thread still runs when the machine stops");
        t->thread.detach();
        t.release();  // it still runs: its record must outlive it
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
        std::unique_lock<std::mutex> l(D().lock);
        D().active++;
    }
    SystemThread* raw = st.get();
    {
        std::lock_guard<std::mutex> g(g_threadsLock);
        g_threads.push_back(std::move(st));
    }
    raw->thread = std::thread(ThreadMain, raw, StartRoutine, StartContext);
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) { throw ThreadExit{ExitStatus}; }

PKTHREAD KeGetCurrentThread() { return Self().kthread; }

PETHREAD PsGetCurrentThread() { return Self().kthread; }

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority)
{
    std::unique_lock<std::mutex> l(D().lock);
    KPRIORITY old = Thread->Priority;
    Thread->Priority = Priority;
    return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread)
{
    std::unique_lock<std::mutex> l(D().lock);
    return Thread->Priority;
}
