// CKMutexLock: a lock object around one kernel mutex, embedded in its owner.
#pragma once

#include "platform/kernel.h"

class CKMutexLock {
public:
    CKMutexLock();
    virtual ~CKMutexLock() = default;

    // The operations, in their table order; the two placeholders do nothing.
    virtual BOOLEAN Lock();
    virtual BOOLEAN Placeholder1() { return FALSE; }
    virtual BOOLEAN Unlock();
    virtual BOOLEAN Placeholder2() { return FALSE; }
    virtual BOOLEAN TryLock();
    virtual BOOLEAN TryUnlock();

private:
    KMUTEX m_Mutex;
};

// Holds a CKMutexLock for a scope: an operation that takes its owner's lock for its whole run.
class CKMutexLockHold {
public:
    explicit CKMutexLockHold(CKMutexLock& lock) : m_Lock(lock) { m_Lock.Lock(); }
    ~CKMutexLockHold() { m_Lock.Unlock(); }
    CKMutexLockHold(const CKMutexLockHold&) = delete;
    CKMutexLockHold& operator=(const CKMutexLockHold&) = delete;

private:
    CKMutexLock& m_Lock;
};
