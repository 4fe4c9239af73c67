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
