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

    // IAdapterPowerManagement
    void PowerChangeState(POWER_STATE NewState) override;

    NTSTATUS ParseControlDescriptors();
    NTSTATUS ParseStreamingDescriptors();
    // The unit list: a reference of its own per entity.
    NTSTATUS AddUnit(ITopoNode* entity);
    // The last entity with that id, borrowed.
    NTSTATUS FindUnitById(ULONG id, ITopoNode** entity);
    void ReleaseUnits();
    // Makes, initialises from its descriptor and lists the entity of one AudioControl descriptor; a chip's HAL
    // chooses its own classes.
    virtual NTSTATUS BuildEntity(UCHAR subtype, UCHAR* descriptor);
    CPtrList* Units() { return m_pUnitList; }
    USHORT VendorId() const { return m_VendorId; }
    USHORT ProductId() const { return m_ProductId; }

protected:
    // Capability words from the identification text (or, without one, the device ids); a chip's HAL knows its
    // own.
    virtual NTSTATUS Identify(IUsbDevice* usb);
    // Initialises a new entity (NULL: out of memory) from its descriptor and adds it to the unit list.
    template <class TEntity>
    NTSTATUS AdoptUnit(TEntity* entity, const UCHAR* descriptor)
    {
        if (entity == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        entity->NonDelegatingAddRef();
        IAudioHal* hal = this;
        NTSTATUS status = entity->InitFromDescriptor(descriptor, hal, hal);
        if (NT_SUCCESS(status)) {
            status = AddUnit(static_cast<ITopoNode*>(entity));
        }
        entity->NonDelegatingRelease();
        return status;
    }
    // The next entity's provisional id: its place in the unit list.
    ULONG NextUnitPlace() const { return static_cast<ULONG>(m_pUnitList->GetCount()); }
    // The device's configuration and the offset of its first audio interface of the subclass (-1: none).
    NTSTATUS FindAudioInterface(UCHAR subClass, PUSB_CONFIGURATION_DESCRIPTOR* configuration, LONG* offset);
    NTSTATUS VendorByte(IUsbDevice* usb, PURB urb, UCHAR request, USHORT value, UCHAR* answer);

    UCHAR m_AcInterfaceNumber;
    UCHAR m_InterruptPipeIndex;
    USHORT m_VendorId;
    USHORT m_ProductId;
    CPtrList* m_pUnitList;
};

NTSTATUS CreateHalUAC10(PUNKNOWN* unknown, PUNKNOWN outer, USHORT idVendor, USHORT idProduct);

// A HAL of class THal under tag, its non-delegating IUnknown returned with one reference.
template <class THal>
NTSTATUS CreateHalOf(PUNKNOWN* unknown, PUNKNOWN outer, USHORT idVendor, USHORT idProduct, ULONG tag)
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
