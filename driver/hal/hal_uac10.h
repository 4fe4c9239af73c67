// CHalUAC10: the device HAL of a USB Audio Class 1.0 function. It identifies the device (capability words from
// its identification string and, for the two chips it knows, their vendor answers), builds the entities of the
// AudioControl interface and one stream engine per AudioStreaming interface with its formats and signal path,
// and answers the capability queries and power changes.
#pragma once

#include "core/audio_hal.h"
#include "core/ptr_list.h"
#include "hal/iuac_hal.h"
#include "hal/uac10_descriptors.h"

inline constexpr ULONG UAC1_HAL_TAG = MakePoolTag('U', 'A', 'C', '1');
inline constexpr ULONG IDENTIFICATION_REQUEST_TAG = MakePoolTag('p', 'm', 'e', 't');

class CUsbAudioStream;
struct IUsbDevice;

class CHalUAC10 : public IUacHal, public CAudioHal {
public:
    DECLARE_STD_UNKNOWN()
    CHalUAC10(PUNKNOWN outer, USHORT idVendor, USHORT idProduct);
    ~CHalUAC10() override;

    // IUacHal
    NTSTATUS NameStreams(ULONG terminalId) override;
    NTSTATUS GetCallbackObject(PVOID* callbackObject) override;
    NTSTATUS ParseControlInterface(PUSB_INTERFACE_DESCRIPTOR descriptor, ULONG length) override;
    NTSTATUS ParseStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                      PUSB_INTERFACE_DESCRIPTOR descriptor, ULONG length) override;
    // Chip register set-up; nothing on a generic device.
    virtual NTSTATUS InitHardware() { return STATUS_SUCCESS; }

    // IAudioHal
    NTSTATUS Init(PRESOURCELIST ResourceList, PDEVICE_OBJECT FunctionalDevice, PDEVICE_OBJECT LowerDevice,
                  PDEVICE_OBJECT PhysicalDevice) override;
    NTSTATUS InitFromDescriptors() override;
    NTSTATUS GetCapabilities(ULONG Capture, ULONG EndpointKind, HalCapabilities* Capabilities) override;
    NTSTATUS GetStreamEngineCapabilities(ULONG EngineIndex, HalCapabilities* Capabilities) override;
    NTSTATUS CancelIdle() override { return STATUS_SUCCESS; }
    // Start runs the status thread when the AudioControl interface has an interrupt IN pipe of 2-byte packets;
    // Stop aborts its read and waits for it to end.
    NTSTATUS Start() override;
    NTSTATUS Stop() override;

    // A status report of an entity: it re-reads its state; a terminal has every stream engine re-check its
    // presence, any other entity's refreshed nodes are published as node changes.
    NTSTATUS OnControlChange(ULONG entityId);
    // The status thread, while one runs or ran and has not been stopped yet.
    PKTHREAD StatusThreadObject() const { return m_pStatusThread; }

    // IAdapterPowerManagement
    void PowerChangeState(POWER_STATE NewState) override;

    NTSTATUS ParseControlDescriptors();
    NTSTATUS ParseStreamingDescriptors();
    // The unit list: a reference of its own per entity.
    NTSTATUS AddUnit(ITopoNode* entity);
    // The last entity with that id, borrowed.
    NTSTATUS FindUnitById(ULONG id, ITopoNode** entity);
    void ReleaseUnits();
    CPtrList* Units() { return m_pUnitList; }
    // The entity of one AudioControl descriptor, made, initialised and put on the unit list; a chip HAL makes
    // classes of its own.
    virtual NTSTATUS BuildEntity(UCHAR subtype, const UCHAR* descriptor);
    // The stream engine of one AudioStreaming interface, made and initialised; the caller holds its reference.
    virtual NTSTATUS NewStreamEngine(BOOLEAN capture, UCHAR interfaceNumber, ULONG terminalNode,
                                     CUsbAudioStream** stream);
    // A format of an AudioStreaming setting as the engine offers it; a chip HAL may offer it otherwise.
    virtual void OfferFormat(BOOLEAN capture, WAVEFORMATEXTENSIBLE* format)
    {
        UNREFERENCED_PARAMETER(capture);
        UNREFERENCED_PARAMETER(format);
    }
    USHORT VendorId() const { return m_VendorId; }
    USHORT ProductId() const { return m_ProductId; }

protected:
    // Takes an entity (NULL: STATUS_INSUFFICIENT_RESOURCES) with a builder's reference, runs init(entity) and
    // puts the entity on the unit list; the builder's reference is dropped on every path.
    template <class TEntity, class TInit>
    NTSTATUS AdoptUnit(TEntity* entity, TInit init)
    {
        if (entity == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        entity->NonDelegatingAddRef();
        NTSTATUS status = init(entity);
        if (NT_SUCCESS(status)) {
            status = AddUnit(static_cast<ITopoNode*>(entity));
        }
        entity->NonDelegatingRelease();
        return status;
    }
    // The AudioControl walk, then every entity linked to the outputs of the entities on its sources. A source
    // that names no entity is left out, or, with strictSources, fails the parse.
    NTSTATUS ParseControlEntities(PUSB_INTERFACE_DESCRIPTOR descriptor, ULONG length, BOOLEAN strictSources);
    // A stream engine just allocated (NULL: STATUS_INSUFFICIENT_RESOURCES) initialised for this HAL; on success
    // the caller holds its one reference.
    NTSTATUS InitNewStream(CUsbAudioStream* made, BOOLEAN capture, CUsbAudioStream** stream);
    // Capability words from the identification text (or, without one, the device ids); a chip's HAL knows its
    // own.
    virtual NTSTATUS Identify(IUsbDevice* usb);
    // The device's configuration and the offset of its first audio interface of the subclass (-1: none).
    NTSTATUS FindAudioInterface(UCHAR subClass, PUSB_CONFIGURATION_DESCRIPTOR* configuration, LONG* offset);
    NTSTATUS VendorByte(IUsbDevice* usb, PURB urb, UCHAR request, USHORT value, UCHAR* answer);

    static void StatusThreadEntry(PVOID hal);
    void StatusThread();

    UCHAR m_AcInterfaceNumber;
    UCHAR m_InterruptPipeIndex;
    PUSBD_INTERFACE_INFORMATION m_pAcInterfaceInfo;
    PKTHREAD m_pStatusThread;
    KEVENT m_StopEvent;
    KEVENT m_ThreadExitEvent;
    USHORT m_VendorId;
    USHORT m_ProductId;
    CPtrList* m_pUnitList;
};

NTSTATUS CreateHalUAC10(PUNKNOWN* unknown, PUNKNOWN outer, USHORT idVendor, USHORT idProduct);

// A device HAL of class THal from non-paged pool with its tag, aggregated by the outer unknown; the caller gets
// its non-delegating unknown with one reference.
template <class THal>
NTSTATUS CreateDeviceHal(PUNKNOWN* unknown, PUNKNOWN outer, USHORT idVendor, USHORT idProduct, ULONG tag)
{
    if (unknown == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *unknown = nullptr;
    auto* hal = new (NonPagedPoolNx, tag) THal(outer, idVendor, idProduct);
    if (hal == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    hal->NonDelegatingAddRef();
    *unknown = hal->GetNonDelegatingUnknown();
    return STATUS_SUCCESS;
}
