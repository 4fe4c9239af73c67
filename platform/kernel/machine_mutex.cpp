// The simulated machine's own locks take part in the lock-order check like the driver's.
#include "kernel_private.h"
#include "platform/host/kernel_host.h"

namespace platform {

MachineMutex::~MachineMutex() { detail::ForgetLocks(this, sizeof *this); }

void MachineMutex::Lock(const void* place)
{
    // Recorded before it blocks, so an inversion is reported even when this taking deadlocks.
    detail::LockAcquired(this, detail::LockKind::MachineLock, place, true);
    m_mutex.lock();
}

void MachineMutex::unlock()
{
    detail::LockReleased(this);
    m_mutex.unlock();
}

}  // namespace platform
