// CHalUAC10: the device HAL of a USB Audio Class 1.0 function. It identifies the device (capability words from
// its identification string and, for the two chips it knows, their vendor answers), builds the entities of the
// AudioControl interface and one stream engine per AudioStreaming interface with its formats and signal path,
// and answers the capability queries and power changes.
#pragma once

#include "hal/uac10_descriptors.h"
#include "hal/uac_hal_core.h"

inline constexpr ULONG UAC1_HAL_TAG = MakePoolTag('U', 'A', 'C', '1');
inline constexpr ULONG IDENTIFICATION_REQUEST_TAG = MakePoolTag('p', 'm', 'e', 't');

class CUsbAudioStream;
struct IUsbDevice;

class CHalUAC10 : public CUacHalCore {
public:
    CHalUAC10(PUNKNOWN outer, USHORT idVendor, USHORT idProduct);
    ~CHalUAC10() override;

    // IUacHal
    NTSTATUS NameStreams(ULONG terminalId) override;
    NTSTATUS ParseControlInterface(PUSB_INTERFACE_DESCRIPTOR descriptor, ULONG length) override;
    NTSTATUS ParseStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                      PUSB_INTERFACE_DESCRIPTOR descriptor, ULONG length) override;
    // Chip register set-up; nothing on a generic device.
    virtual NTSTATUS InitHardware() { return STATUS_SUCCESS; }

    // IAudioHal
    NTSTATUS InitFromDescriptors() override;
    NTSTATUS GetCapabilities(ULONG Capture, ULONG EndpointKind, HalCapabilities* Capabilities) override;
    // Start runs the status thread when the AudioControl interface has an interrupt IN pipe of 2-byte packets;
    // Stop aborts its read and waits for it to end.
    NTSTATUS Start() override;
    NTSTATUS Stop() override;

    // A status report of an entity: it re-reads its state; a terminal has every stream engine re-check its
    // presence, any other entity's refreshed nodes are published as node changes.
    NTSTATUS OnControlChange(ULONG entityId);

    // The entity of one AudioControl descriptor, made, initialised and put on the unit list; a chip HAL makes
    // classes of its own.
    NTSTATUS BuildEntity(UCHAR subtype, const UCHAR* descriptor) override;
    // The stream engine of one AudioStreaming interface, made and initialised; the caller holds its reference.
    virtual NTSTATUS NewStreamEngine(BOOLEAN capture, UCHAR interfaceNumber, ULONG terminalNode,
                                     CUsbAudioStream** stream);
    // A format of an AudioStreaming setting as the engine offers it; a chip HAL may offer it otherwise.
    virtual void OfferFormat(BOOLEAN capture, WAVEFORMATEXTENSIBLE* format)
    {
        UNREFERENCED_PARAMETER(capture);
        UNREFERENCED_PARAMETER(format);
    }

protected:
    // The AudioControl walk, then every entity linked to the outputs of the entities on its sources. A source
    // that names no entity is left out, or, with strictSources, fails the parse.
    NTSTATUS ParseControlEntities(PUSB_INTERFACE_DESCRIPTOR descriptor, ULONG length, BOOLEAN strictSources);
    // Capability words from the identification text (or, without one, the device ids); a chip's HAL knows its
    // own.
    virtual NTSTATUS Identify(IUsbDevice* usb);
    NTSTATUS VendorByte(IUsbDevice* usb, PURB urb, UCHAR request, USHORT value, UCHAR* answer);
    void PrepareForD0() override { InitHardware(); }
    BOOLEAN ChooseStatusPipes(PUSBD_INTERFACE_INFORMATION info) override;
    void StatusThread() override;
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
