// CUnknown: the reference-counted base of every COM-style object.
#include "platform/com.h"

// Without an outer unknown, delegation points at the object's own inner IUnknown, so delegating
// and non-delegating calls reach the same count.
CUnknown::CUnknown(PUNKNOWN pUnknownOuter) : m_lRefCount(0), m_pUnknownOuter(pUnknownOuter)
{
    m_inner.owner = this;
    if (m_pUnknownOuter == nullptr) {
        m_pUnknownOuter = &m_inner;
    }
}

CUnknown::~CUnknown() = default;

NTSTATUS CUnknown::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUID(riid, IID_IUnknown)) {
        *ppvObject = &m_inner;
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *ppvObject = nullptr;
    // Any identifier other than IUnknown nulls the out pointer and fails.
    return STATUS_INVALID_PARAMETER;
}

ULONG CUnknown::NonDelegatingAddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_lRefCount)); }

ULONG CUnknown::NonDelegatingRelease()
{
    // The decrement is interlocked, so only the one release that reaches 0 deletes the object.
    LONG n = InterlockedDecrement(&m_lRefCount);
    if (n == 0) {
        m_lRefCount = 1;  // guards against a re-entrant release from the destructor
        delete this;
        return 0;
    }
    return static_cast<ULONG>(n);
}
