// Service groups: a set of sinks serviced together, at once or after a delay on the group's own timer.
#include <vector>

#include "platform/kernel.h"
#include "platform/portcls_wave.h"

namespace {

constexpr ULONG kServiceGroupTag = MakePoolTag('P', 'c', 'S', 'g');

class CServiceGroup : public IServiceGroup, public CUnknown {
public:
    explicit CServiceGroup(PUNKNOWN outer) : CUnknown(outer)
    {
        KeInitializeSpinLock(&m_Lock);
        KeInitializeTimer(&m_Timer);
        KeInitializeDpc(&m_Dpc, &CServiceGroup::DelayedServiceDpc, this);
    }
    ~CServiceGroup() override
    {
        // A pending delayed service holds a reference, so none is left here; members still in the group go.
        for (PSERVICESINK sink : m_Members) {
            sink->Release();
        }
    }

    DECLARE_STD_UNKNOWN()

    // Services every member; a member may leave the group meanwhile, as each is held for its call.
    void RequestService() override
    {
        std::vector<PSERVICESINK> members;
        KIRQL irql;
        KeAcquireSpinLock(&m_Lock, &irql);
        members = m_Members;
        for (PSERVICESINK sink : members) {
            sink->AddRef();
        }
        KeReleaseSpinLock(&m_Lock, irql);
        for (PSERVICESINK sink : members) {
            sink->RequestService();
            sink->Release();
        }
    }

    NTSTATUS AddMember(PSERVICESINK ServiceSink) override
    {
        if (ServiceSink == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        ServiceSink->AddRef();
        KIRQL irql;
        KeAcquireSpinLock(&m_Lock, &irql);
        m_Members.push_back(ServiceSink);
        KeReleaseSpinLock(&m_Lock, irql);
        return STATUS_SUCCESS;
    }

    void RemoveMember(PSERVICESINK ServiceSink) override
    {
        PSERVICESINK removed = nullptr;
        KIRQL irql;
        KeAcquireSpinLock(&m_Lock, &irql);
        for (auto it = m_Members.begin(); it != m_Members.end(); ++it) {
            if (*it == ServiceSink) {
                removed = *it;
                m_Members.erase(it);
                break;
            }
        }
        KeReleaseSpinLock(&m_Lock, irql);
        if (removed != nullptr) {
            removed->Release();
        }
    }

    void SupportDelayedService() override { m_bDelayedSupported = TRUE; }

    // ulDelay as a kernel time-out: negative relative, in 100 ns units. A new request replaces a pending one.
    void RequestDelayedService(ULONGLONG ulDelay) override
    {
        if (!m_bDelayedSupported) {
            return;
        }
        AddRef();  // held by the timer until its DPC has run
        LARGE_INTEGER due;
        due.QuadPart = static_cast<LONGLONG>(ulDelay);
        if (KeSetTimer(&m_Timer, due, &m_Dpc)) {
            Release();  // it was already pending and already held
        }
    }

    void CancelDelayedService() override
    {
        if (KeCancelTimer(&m_Timer)) {
            Release();
        }
    }

private:
    static void DelayedServiceDpc(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto* group = static_cast<CServiceGroup*>(context);
        group->RequestService();
        group->Release();
    }

    KSPIN_LOCK m_Lock;
    std::vector<PSERVICESINK> m_Members;
    KTIMER m_Timer;
    KDPC m_Dpc;
    BOOLEAN m_bDelayedSupported = FALSE;
};

NTSTATUS CServiceGroup::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUID(riid, IID_IServiceSink) || IsEqualGUID(riid, IID_IServiceGroup)) {
        *ppv = static_cast<IServiceGroup*>(this);
    } else {
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    AddRef();
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown)
{
    if (OutServiceGroup == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *OutServiceGroup = nullptr;
    auto* group = new (NonPagedPoolNx, kServiceGroupTag) CServiceGroup(OuterUnknown);
    if (group == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    group->NonDelegatingAddRef();
    *OutServiceGroup = group;
    return STATUS_SUCCESS;
}
