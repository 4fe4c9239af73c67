// The WaveCyclic port: it initialises its miniport, checks the description it gets, routes KS property requests
// to the miniport's handlers, and services the stream's group on a DPC after each Notify.
#include <vector>

#include "platform/host/wave_port.h"
#include "port_base.h"

namespace {

constexpr ULONG kPortTag = MakePoolTag('P', 'c', 'W', 'c');

class CPortWaveCyclic : public platform::portcls::CPortBase<IPortWaveCyclic, IMiniportWaveCyclic> {
public:
    CPortWaveCyclic() : CPortBase(CLSID_PortWaveCyclic, IID_IPortWaveCyclic, IID_IMiniportWaveCyclic)
    {
        KeInitializeSpinLock(&m_Lock);
        KeInitializeDpc(&m_ServiceDpc, &CPortWaveCyclic::ServiceDpc, this);
    }
    // A queued service holds a reference to the port, so nothing is pending when it goes.

    // The group is serviced later, on the port's DPC; a group already waiting is not added twice, so a burst of
    // notifications gives one service.
    void Notify(IServiceGroup* ServiceGroup) override
    {
        if (ServiceGroup == nullptr) {
            return;
        }
        KIRQL irql;
        KeAcquireSpinLock(&m_Lock, &irql);
        bool waiting = false;
        for (PSERVICEGROUP g : m_Pending) {
            waiting = waiting || g == ServiceGroup;
        }
        if (!waiting) {
            ServiceGroup->AddRef();
            m_Pending.push_back(ServiceGroup);
        }
        if (!m_bServiceQueued) {
            m_bServiceQueued = TRUE;
            AddRef();  // held by the queued DPC
            KeInsertQueueDpc(&m_ServiceDpc, nullptr, nullptr);
        }
        KeReleaseSpinLock(&m_Lock, irql);
    }

private:
    static void ServiceDpc(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto* port = static_cast<CPortWaveCyclic*>(context);
        std::vector<PSERVICEGROUP> groups;
        KIRQL irql;
        KeAcquireSpinLock(&port->m_Lock, &irql);
        groups.swap(port->m_Pending);
        port->m_bServiceQueued = FALSE;
        KeReleaseSpinLock(&port->m_Lock, irql);
        for (PSERVICEGROUP g : groups) {
            g->RequestService();
            g->Release();
        }
        port->Release();
    }

    KSPIN_LOCK m_Lock;
    KDPC m_ServiceDpc;
    BOOLEAN m_bServiceQueued = FALSE;
    std::vector<PSERVICEGROUP> m_Pending;
};

}  // namespace

namespace platform::ks {

NTSTATUS NewPortWaveCyclic(PPORT* OutPort) { return platform::portcls::NewPortObject<CPortWaveCyclic>(OutPort, kPortTag); }

}  // namespace platform::ks
