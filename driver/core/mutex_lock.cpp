/*
 * Wraps one kernel mutex. Lock waits without a timeout and TryLock polls with a zero timeout. Both
 * release calls give it back, so each successful lock needs one release by the same thread.
 */
#include "core/mutex_lock.h"

CKMutexLock::CKMutexLock() { KeInitializeMutex(&m_Mutex, 0); }

BOOLEAN CKMutexLock::Lock()
{
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, nullptr);
    return TRUE;
}

BOOLEAN CKMutexLock::Unlock()
{
    KeReleaseMutex(&m_Mutex, FALSE);
    return TRUE;
}

BOOLEAN CKMutexLock::TryLock()
{
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    // A zero timeout returns STATUS_TIMEOUT at once while another thread holds the mutex, which
    // gives FALSE.
    return KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, &zero) == STATUS_SUCCESS ? TRUE : FALSE;
}

BOOLEAN CKMutexLock::TryUnlock()
{
    KeReleaseMutex(&m_Mutex, FALSE);
    return TRUE;
}
