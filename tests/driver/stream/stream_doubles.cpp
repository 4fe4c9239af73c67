// The stream doubles' interface maps, and PortCls's port, subdevice and connection calls as doubles that log.
#include "stream_doubles.h"

#include <cstdio>

#include "platform/drmk.h"

#define ANSWER(iid, iface)                                  \
    if (IsEqualGUID(riid, iid)) {                           \
        *ppv = static_cast<iface*>(this);                   \
        AddRef();                                           \
        return STATUS_SUCCESS;                              \
    }

NTSTATUS TestTerminal::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    ANSWER(IID_ITerminalNode, ITerminalNode)
    return CTopoNode::NonDelegatingQueryInterface(riid, ppv);
}

NTSTATUS TestSelector::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    ANSWER(IID_IOutputTypeSelector, IOutputTypeSelector)
    return CTopoNode::NonDelegatingQueryInterface(riid, ppv);
}

NTSTATUS TestProcessor::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    ANSWER(IID_IStreamProcessingNode, IStreamProcessingNode)
    return CTopoNode::NonDelegatingQueryInterface(riid, ppv);
}

NTSTATUS TestHal::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    ANSWER(IID_IAudioHal, IAudioHal)
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

NTSTATUS TestMiniport::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    ANSWER(IID_ISubdeviceInfo, ISubdeviceInfo)
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

NTSTATUS TestPort::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    ANSWER(IID_IPort, IPort)
    ANSWER(IID_IUnregisterSubdevice, IUnregisterSubdevice)
    ANSWER(IID_IUnregisterPhysicalConnection, IUnregisterPhysicalConnection)
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

TestPort::~TestPort()
{
    if (m_pMiniport != nullptr) {
        m_pMiniport->Release();
    }
}

NTSTATUS TestPort::Init(PDEVICE_OBJECT, PIRP, PUNKNOWN miniport, PUNKNOWN, PRESOURCELIST)
{
    miniport->AddRef();
    m_pMiniport = miniport;
    PortCalls().calls.push_back("Init");
    return STATUS_SUCCESS;
}

NTSTATUS TestPort::UnregisterSubdevice(PDEVICE_OBJECT, PUNKNOWN)
{
    PortCalls().calls.push_back("UnregisterSubdevice");
    return STATUS_SUCCESS;
}

NTSTATUS TestPort::UnregisterPhysicalConnection(PDEVICE_OBJECT, PUNKNOWN from, ULONG fromPin, PUNKNOWN to, ULONG toPin)
{
    PortCalls().calls.push_back("UnregisterPhysicalConnection " + std::to_string(fromPin) + "->" + std::to_string(toPin));
    return PortCalls().unregisterConnection;
}

NTSTATUS CreateTestWaveMiniport(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE, ULONG engineIndex)
{
    auto* miniport = new (NonPagedPoolNx, TEST_TAG) TestMiniport(u"EngineWave", 42, false);
    miniport->AddRef();
    *unknown = static_cast<ISubdeviceInfo*>(miniport);
    PortCalls().calls.push_back("Factory " + std::to_string(engineIndex));
    return STATUS_SUCCESS;
}

PortClsLog& PortCalls()
{
    static PortClsLog log;
    return log;
}

// PortCls's calls as the engine makes them.
NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID)
{
    auto* port = new (NonPagedPoolNx, TEST_TAG) TestPort();
    port->AddRef();
    *OutPort = port;
    PortCalls().calls.push_back("PcNewPort");
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT, PWSTR Name, PUNKNOWN)
{
    PortCalls().name = Name;
    PortCalls().calls.push_back("PcRegisterSubdevice");
    return PortCalls().registerSubdevice;
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT, PUNKNOWN FromUnknown, ULONG FromPin, PUNKNOWN ToUnknown, ULONG ToPin)
{
    PortCalls().from = FromUnknown;
    PortCalls().to = ToUnknown;
    PortCalls().calls.push_back("PcRegisterPhysicalConnection " + std::to_string(FromPin) + "->" + std::to_string(ToPin));
    return PortCalls().registerConnection;
}

NTSTATUS PcForwardContentToDeviceObject(ULONG ContentId, PVOID, PCDRMFORWARD)
{
    PortCalls().calls.push_back("PcForwardContentToDeviceObject " + std::to_string(ContentId));
    return STATUS_SUCCESS;
}
