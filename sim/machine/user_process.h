// A user process of the simulated machine, 64-bit or 32-bit, as a user-mode program sees its own: handles to
// events and to files on device interfaces, device-control requests, threads, and its end. Every call is one of
// the process's threads making a system call: it runs in the process's context, so the driver finds the process
// as the requester and as the current process.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/kernel_host.h"
#include "platform/host/process_host.h"

namespace sim {

class UserProcess {
public:
    UserProcess(platform::Kernel& kernel, const std::string& name, platform::ProcessBits bits);
    // Ends the process when it has not ended yet.
    ~UserProcess();
    UserProcess(const UserProcess&) = delete;
    UserProcess& operator=(const UserProcess&) = delete;

    PEPROCESS Process() const { return m_process; }
    bool Is32Bit() const { return m_bits == platform::ProcessBits::Bits32; }

    // Events: an auto-reset (synchronization) or manual-reset (notification) event; the handle is granted
    // EVENT_ALL_ACCESS unless access says less.
    HANDLE CreateEvent(bool manualReset, bool initialState, ACCESS_MASK access = EVENT_ALL_ACCESS);
    NTSTATUS SetEvent(HANDLE event);
    // STATUS_SUCCESS when signalled, STATUS_TIMEOUT after timeoutMs of machine time (< 0: for ever).
    NTSTATUS Wait(HANDLE event, int64_t timeoutMs);

    // CreateFile on a device interface's symbolic link (the driver sees the interface's reference string as the
    // file's name); NULL on failure, with the status in *status.
    HANDLE OpenFile(const std::u16string& link, NTSTATUS* status = nullptr);
    NTSTATUS DeviceIoControl(HANDLE file, ULONG code, const void* in, ULONG inSize, void* out, ULONG outSize,
                             ULONG* returned = nullptr);
    NTSTATUS CloseHandle(HANDLE handle);
    size_t HandleCount() const { return m_ended ? 0 : platform::UserHandleCount(m_process); }
    // Views of driver memory in the process's address space.
    size_t ViewCount() const { return m_ended ? 0 : platform::UserViewCount(m_process); }

    // A thread of the process: a machine thread running body in the process's context. Joined by Exit.
    void StartThread(std::function<void()> body);
    void JoinThreads();
    // The process ends: its threads are joined (their bodies must return), then every handle is closed.
    void Exit();
    bool Ended() const { return m_ended; }

private:
    platform::Kernel& m_kernel;
    platform::ProcessBits m_bits;
    PEPROCESS m_process;
    std::vector<std::thread> m_threads;
    std::shared_ptr<std::atomic<int>> m_running = std::make_shared<std::atomic<int>>(0);
    bool m_ended = false;
};

}  // namespace sim
