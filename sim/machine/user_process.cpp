/*
 * Gives the simulated machine a user process and lets it act on that process. Each call forwards
 * to a platform function with the process's handle. Threads are tracked in two ways: a shared
 * atomic count of bodies still running, and the std::thread objects themselves. JoinThreads waits
 * on machine time until that count reaches zero, and only then joins. Exit runs at most once,
 * joins the threads first and then ends the process.
 */
#include "machine/user_process.h"

namespace sim {

UserProcess::UserProcess(platform::Kernel& kernel, const std::string& name, platform::ProcessBits bits)
    : m_kernel(kernel), m_bits(bits), m_process(platform::CreateUserProcess(name, bits))
{
}

UserProcess::~UserProcess() { Exit(); }

HANDLE UserProcess::CreateEvent(bool manualReset, bool initialState, ACCESS_MASK access)
{
    HANDLE h = nullptr;
    platform::CreateUserEvent(m_process, manualReset ? NotificationEvent : SynchronizationEvent,
                              initialState ? TRUE : FALSE, access, &h);
    return h;
}

NTSTATUS UserProcess::SetEvent(HANDLE event) { return platform::SetUserEvent(m_process, event); }

NTSTATUS UserProcess::Wait(HANDLE event, int64_t timeoutMs)
{
    return platform::WaitUserObject(m_process, event, timeoutMs);
}

HANDLE UserProcess::OpenFile(const std::u16string& link, NTSTATUS* status)
{
    HANDLE h = nullptr;
    NTSTATUS s = platform::OpenUserFile(m_process, link, &h);
    if (status != nullptr) {
        *status = s;
    }
    // On failure the caller gets nullptr even if the platform wrote something into h, while
    // *status still receives the real status.
    return NT_SUCCESS(s) ? h : nullptr;
}

NTSTATUS UserProcess::DeviceIoControl(HANDLE file, ULONG code, const void* in, ULONG inSize, void* out, ULONG outSize,
                                      ULONG* returned)
{
    return platform::UserDeviceIoControl(m_process, file, code, in, inSize, out, outSize, returned);
}

NTSTATUS UserProcess::CloseHandle(HANDLE handle) { return platform::CloseUserHandle(m_process, handle); }

void UserProcess::StartThread(std::function<void()> body)
{
    PEPROCESS process = m_process;
    // The lambda keeps its own shared_ptr to the counter, so the counter stays alive for as long
    // as any thread does.
    auto running = m_running;
    // The count goes up before the thread exists, so JoinThreads cannot see zero while a started
    // thread has not yet begun.
    running->fetch_add(1);
    m_threads.push_back(m_kernel.StartThread([process, running, body = std::move(body)] {
        {
            // The scope closes before the decrement, so a thread counts as finished only after it
            // has left the process context.
            platform::ProcessThreadScope scope(process);
            body();
        }
        running->fetch_sub(1);
    }));
}

void UserProcess::JoinThreads()
{
    // The joining thread lets machine time pass while it waits, so the threads' own waits can end.
    auto running = m_running;
    // This waits on the machine's clock rather than blocking the host thread, so the threads' own
    // machine-time waits can still expire.
    m_kernel.WaitFor([running] { return running->load() == 0; }, INT64_MAX / 20000);
    for (auto& t : m_threads) {
        if (t.joinable()) {
            t.join();
        }
    }
    m_threads.clear();
}

void UserProcess::Exit()
{
    // This guard makes the destructor a no-op after an explicit Exit.
    if (m_ended) {
        return;
    }
    JoinThreads();
    // This is set only after the join, so HandleCount and ViewCount keep querying the live process
    // while its threads finish.
    m_ended = true;
    platform::EndUserProcess(m_process);
}

}  // namespace sim
