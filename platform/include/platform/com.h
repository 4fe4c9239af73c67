// COM-style objects: IUnknown, the non-delegating unknown and the CUnknown base every driver object builds on.
#pragma once

#include "platform/interlocked.h"
#include "platform/pool.h"

DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IUnknown {
    virtual NTSTATUS QueryInterface(REFIID riid, PVOID* ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};
using PUNKNOWN = IUnknown*;

struct INonDelegatingUnknown {
    virtual NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;

protected:
    ~INonDelegatingUnknown() = default;
};
using PNONDELEGATINGUNKNOWN = INonDelegatingUnknown*;

// Reference-counted base. Without an outer unknown the object is its own outer unknown; with one (aggregation)
// the public IUnknown of the object forwards to the outer one. The last NonDelegatingRelease deletes the object.
// A derived NonDelegatingQueryInterface answers its own interfaces and passes every other IID (IID_IUnknown
// among them) to CUnknown::NonDelegatingQueryInterface, which answers the object's non-delegating IUnknown.
class CUnknown : public INonDelegatingUnknown, public PoolObject {
public:
    explicit CUnknown(PUNKNOWN pUnknownOuter);
    virtual ~CUnknown();
    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;

    PUNKNOWN GetOuterUnknown() const { return m_pUnknownOuter; }
    // The object's own, non-delegating IUnknown (what an aggregating outer object holds).
    PUNKNOWN GetNonDelegatingUnknown() { return &m_inner; }

    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;
    ULONG NonDelegatingAddRef() override;
    ULONG NonDelegatingRelease() override;

protected:
    volatile LONG m_lRefCount;
    PUNKNOWN m_pUnknownOuter;

private:
    struct Inner final : IUnknown {
        CUnknown* owner;
        NTSTATUS QueryInterface(REFIID riid, PVOID* ppv) override { return owner->NonDelegatingQueryInterface(riid, ppv); }
        ULONG AddRef() override { return owner->NonDelegatingAddRef(); }
        ULONG Release() override { return owner->NonDelegatingRelease(); }
    } m_inner;
};

// Forwards the public IUnknown of a class to its outer unknown; put it in the class body.
#define DECLARE_STD_UNKNOWN()                                                       \
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;   \
    NTSTATUS QueryInterface(REFIID riid, PVOID* ppvObject) override                 \
    {                                                                               \
        return GetOuterUnknown()->QueryInterface(riid, ppvObject);                  \
    }                                                                               \
    ULONG AddRef() override { return GetOuterUnknown()->AddRef(); }                 \
    ULONG Release() override { return GetOuterUnknown()->Release(); }

#define IMP_UNKNOWN_NOTHING
