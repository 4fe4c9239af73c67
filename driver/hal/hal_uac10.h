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
    USHORT VendorId() const { return m_VendorId; }
    USHORT ProductId() const { return m_ProductId; }

protected:
    // Capability words from the identification text (or, without one, the device ids).
    NTSTATUS Identify(IUsbDevice* usb);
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
