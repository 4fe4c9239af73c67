// CStreamEngine: the wave subdevice and its physical connection to the topology filter, registered while the
// endpoint's jacks say that something is plugged in.
#include "core/adapter_start.h"
#include "core/iaudio_hal.h"
#include "function/node_interfaces.h"
#include "stream/stream_engine.h"

namespace {

constexpr ULONG kWaveBridgePin = 1;  // the wave filter's bridge pin
constexpr ULONG kNoUnit = 0xFFFFFFFFu;

template <typename T>
void ReleaseLocal(T*& p)
{
    if (p != NULL) {
        p->Release();
        p = NULL;
    }
}

}  // namespace

NTSTATUS FindStreamingTerminal(IStreamEngine* Engine, ULONG* Id)
{
    // The engine's USB streaming terminal: an input terminal on render, an output terminal on capture.
    const ULONG wantedKind = Engine->IsCapture() ? NODE_KIND_OUTPUT_TERMINAL : NODE_KIND_INPUT_TERMINAL;
    ULONG found = kNoUnit;
    ULONG count = Engine->GetUnitCount();
    for (ULONG i = 0; i < count; ++i) {
        ITopoNode* unit = nullptr;
        if (!NT_SUCCESS(Engine->GetUnit(i, &unit)) || unit == nullptr || unit->GetKind() != wantedKind) {
            continue;
        }
        ITerminalNode* terminal = nullptr;
        if (!NT_SUCCESS(unit->QueryInterface(IID_ITerminalNode, reinterpret_cast<PVOID*>(&terminal)))) {
            continue;
        }
        ULONG kind = kNoUnit;
        if (NT_SUCCESS(terminal->GetKind(&kind)) && kind == 0) {
            found = unit->GetId();
        }
        terminal->Release();
    }
    if (found == kNoUnit) {
        return STATUS_NOT_FOUND;
    }
    *Id = found;
    return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::SetMiniportFactory(PFN_CREATE_WAVE_MINIPORT Factory, const GUID* ClassId)
{
    if (Factory == NULL) {
        return STATUS_NO_SUCH_DEVICE;
    }
    m_pMiniportFactory = Factory;
    if (ClassId != NULL) {
        m_MiniportClassId = *ClassId;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::SetTopology(IPort* TopologyPort, PUNKNOWN TopologyMiniport)
{
    if (TopologyPort == NULL || TopologyMiniport == NULL) {
        return STATUS_NO_SUCH_DEVICE;
    }
    TopologyPort->AddRef();
    if (m_pTopologyPort != NULL) {
        m_pTopologyPort->Release();
    }
    m_pTopologyPort = TopologyPort;
    // The topology miniport lives while its subdevice is registered, longer than any wave subdevice: borrowed.
    ISubdeviceInfo* info = NULL;
    NTSTATUS status = TopologyMiniport->QueryInterface(IID_ISubdeviceInfo, reinterpret_cast<PVOID*>(&info));
    m_pTopologyInfo = NT_SUCCESS(status) ? info : NULL;
    if (info != NULL) {
        info->Release();
    }
    return status;
}

BOOLEAN CStreamEngine::IsEndpointPresent()
{
    BOOLEAN present = FALSE;
    FindEndpointPresence(&present);
    return present;
}

NTSTATUS CStreamEngine::FindEndpointPresence(BOOLEAN* presentOut)
{
    *presentOut = FALSE;
    const ULONG terminalKind = m_Capture ? NODE_KIND_INPUT_TERMINAL : NODE_KIND_OUTPUT_TERMINAL;
    BOOLEAN present = FALSE;
    BOOLEAN outside = FALSE;  // whether any terminal toward the outside decides
    const ULONG units = GetUnitCount();
    for (ULONG i = 0; i < units && !present; ++i) {
        ITopoNode* unit = NULL;
        if (!NT_SUCCESS(GetUnit(i, &unit)) || unit->GetKind() != terminalKind) {
            continue;
        }
        ITerminalNode* terminal = NULL;
        if (!NT_SUCCESS(unit->QueryInterface(IID_ITerminalNode, reinterpret_cast<PVOID*>(&terminal)))) {
            continue;
        }
        ULONG kind = ENDPOINT_KIND_STREAM;
        ULONG jacks = 0;
        const BOOLEAN toOutside = NT_SUCCESS(terminal->GetKind(&kind)) && kind != ENDPOINT_KIND_STREAM;
        outside = outside || toOutside;
        if (toOutside && NT_SUCCESS(terminal->GetJackCount(&jacks, 0))) {
            if (jacks == 0) {
                present = TRUE;  // nothing to detect a plug with: always there
            } else {
                const ULONG bytes = jacks * sizeof(JackRecord);
                JackRecord* records = static_cast<JackRecord*>(ExAllocatePoolWithTag(PagedPool, bytes, STREAM_ENGINE_TAG));
                if (records == NULL) {
                    terminal->Release();
                    return STATUS_INSUFFICIENT_RESOURCES;
                }
                RtlZeroMemory(records, bytes);
                if (NT_SUCCESS(terminal->GetJackDescriptions(bytes, records, 0))) {
                    for (ULONG j = 0; j < jacks && !present; ++j) {
                        present = (records[j].IsConnected & 0xFF) != 0;
                    }
                }
                ExFreePoolWithTag(records, STREAM_ENGINE_TAG);
            }
        }
        terminal->Release();
    }
    // A capture path that a mixer cuts off from its input terminals has none to tell a plug by: always there.
    *presentOut = present || !outside;
    return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::UpdateSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN Adapter)
{
    if (m_pMiniportFactory == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // The presence is read under the lock too: an update that read it before another's registration or removal
    // would otherwise act on what that one already changed.
    CKMutexLockHold hold(m_RegistrationLock);
    // A presence that cannot be told changes nothing: a connected endpoint would lose its filter.
    BOOLEAN present = FALSE;
    const NTSTATUS presence = FindEndpointPresence(&present);
    if (!NT_SUCCESS(presence)) {
        return presence;
    }
    // Registered under a name the engine no longer carries: registered again under its current one.
    if (present && m_pWavePort != NULL && m_bRegisteredNameStale) {
        const NTSTATUS removed = UnregisterWaveSubdevice(DeviceObject);
        if (!NT_SUCCESS(removed)) {
            return removed;
        }
    }
    if (present && m_pWavePort != NULL) {
        // A connection that failed with the registration is tried again.
        return m_bConnected ? STATUS_SUCCESS : RegisterPhysicalConnection(DeviceObject);
    }
    if (present) {
        NTSTATUS status = RegisterWaveSubdevice(DeviceObject, Irp, Adapter);
        return NT_SUCCESS(status) ? RegisterPhysicalConnection(DeviceObject) : status;
    }
    return m_pWavePort != NULL ? UnregisterWaveSubdevice(DeviceObject) : STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::RegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject)
{
    NTSTATUS status;
    if (!m_Capture) {
        status = PcRegisterPhysicalConnection(DeviceObject, m_pWavePort, kWaveBridgePin, m_pTopologyPort, m_BridgePin);
    } else {
        status = PcRegisterPhysicalConnection(DeviceObject, m_pTopologyPort, m_BridgePin, m_pWavePort, kWaveBridgePin);
    }
    m_bConnected = NT_SUCCESS(status);
    return status;
}

NTSTATUS CStreamEngine::RegisterWaveSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN Adapter)
{
    if (Adapter == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    IAudioHal* hal = NULL;
    NTSTATUS status = Adapter->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&hal));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG index = 0;
    const ULONG engines = hal->GetStreamEngineCount();
    status = STATUS_UNSUCCESSFUL;
    for (ULONG i = 0; i < engines; ++i) {
        IStreamEngine* engine = NULL;
        if (!NT_SUCCESS(hal->GetStreamEngine(i, &engine))) {
            break;
        }
        if (engine == static_cast<IStreamEngine*>(this)) {
            index = i;
            status = STATUS_SUCCESS;
            break;
        }
    }

    IPort* port = NULL;
    PUNKNOWN miniport = NULL;
    ISubdeviceInfo* info = NULL;
    PWSTR name = NULL;
    ULONG pin = 0;
    // Both bridge pins must exist before the port does: a port that was given its miniport and is then let go
    // is never freed (each holds the other), and through the miniport neither is the engine nor the device.
    if (NT_SUCCESS(status)) {
        status = FindStreamingTerminal(this, &pin);
    }
    if (NT_SUCCESS(status)) {
        status = m_pTopologyInfo != NULL ? m_pTopologyInfo->FindBridgePin(&pin) : STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        status = PcNewPort(&port, m_MiniportClassId);
    }
    if (NT_SUCCESS(status)) {
        status = m_pMiniportFactory(&miniport, m_MiniportClassId, NULL, NonPagedPoolNx, index);
    }
    BOOLEAN bound = FALSE;
    if (NT_SUCCESS(status)) {
        status = port->Init(DeviceObject, Irp, miniport, Adapter, NULL);
        bound = NT_SUCCESS(status);
    }
    if (NT_SUCCESS(status)) {
        status = miniport->QueryInterface(IID_ISubdeviceInfo, reinterpret_cast<PVOID*>(&info));
    }
    if (NT_SUCCESS(status)) {
        status = info->GetName(&name);
    }
    if (NT_SUCCESS(status)) {
        status = info->FindBridgePin(&pin);
    }
    if (NT_SUCCESS(status)) {
        status = m_pTopologyInfo != NULL ? m_pTopologyInfo->FindBridgePin(&pin) : STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        status = RegisterSubdeviceKeepingPort(DeviceObject, name, port, &m_pWavePort);
    }
    if (!NT_SUCCESS(status) && bound && info != NULL) {
        // Bound to each other by the port's Init and not registered: the miniport lets the port go, so that both
        // are freed with the references released below.
        info->ReleasePort();
    }
    if (NT_SUCCESS(status)) {
        m_BridgePin = pin;
        m_bConnected = FALSE;
        m_bRegisteredNameStale = FALSE;
    }
    ReleaseLocal(info);
    ReleaseLocal(miniport);
    ReleaseLocal(port);
    ReleaseLocal(hal);
    return status;
}

NTSTATUS CStreamEngine::UnregisterSubdevice(PDEVICE_OBJECT DeviceObject)
{
    CKMutexLockHold hold(m_RegistrationLock);
    return UnregisterWaveSubdevice(DeviceObject);
}

NTSTATUS CStreamEngine::UnregisterWaveSubdevice(PDEVICE_OBJECT DeviceObject)
{
    if (m_pWavePort == NULL) {
        return STATUS_SUCCESS;
    }
    PUNKNOWN source = m_Capture ? static_cast<PUNKNOWN>(m_pTopologyPort) : m_pWavePort;
    IUnregisterPhysicalConnection* connection = NULL;
    IUnregisterSubdevice* subdevice = NULL;
    NTSTATUS status = STATUS_SUCCESS;
    // Only a connection that was made is taken down; a failed one would otherwise keep the subdevice forever.
    if (m_bConnected) {
        status = source != NULL ? source->QueryInterface(IID_IUnregisterPhysicalConnection,
                                                         reinterpret_cast<PVOID*>(&connection))
                                : STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        status = m_pWavePort->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID*>(&subdevice));
    }
    if (NT_SUCCESS(status) && connection != NULL) {
        if (!m_Capture) {
            status = connection->UnregisterPhysicalConnection(DeviceObject, m_pWavePort, kWaveBridgePin, m_pTopologyPort,
                                                              m_BridgePin);
        } else {
            status = connection->UnregisterPhysicalConnection(DeviceObject, m_pTopologyPort, m_BridgePin, m_pWavePort,
                                                              kWaveBridgePin);
        }
        if (NT_SUCCESS(status)) {
            m_bConnected = FALSE;
        }
    }
    if (NT_SUCCESS(status)) {
        status = subdevice->UnregisterSubdevice(DeviceObject, m_pWavePort);
    }
    if (NT_SUCCESS(status)) {
        m_pWavePort->Release();
        m_pWavePort = NULL;
        m_bConnected = FALSE;
        m_bRegisteredNameStale = FALSE;
    }
    ReleaseLocal(connection);
    ReleaseLocal(subdevice);
    return status;
}
