// CHalUAC20: the device HAL of a USB Audio Class 2.0 function. It builds the entities of the AudioControl
// interface (terminals, units and clock sources) and one stream engine per AudioStreaming interface, each
// engine's formats taken from the sample rates of the clock its terminal runs off; it answers the capability
// queries and power changes, and its status thread turns the function's 6-byte interrupt messages into control
// changes.
#pragma once

#include "hal/uac_hal_core.h"
#include "platform/mmreg.h"

inline constexpr ULONG UAC2_HAL_TAG = MakePoolTag('U', 'A', 'C', '2');

class CUsbAudioStream;

class CHalUAC20 : public CUacHalCore {
public:
    CHalUAC20(PUNKNOWN outer, USHORT idVendor, USHORT idProduct);
    ~CHalUAC20() override;

    // IUacHal
    NTSTATUS NameStreams(ULONG terminalId) override;
    NTSTATUS ParseControlInterface(PUSB_INTERFACE_DESCRIPTOR descriptor, ULONG length) override;
    NTSTATUS ParseStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                      PUSB_INTERFACE_DESCRIPTOR descriptor, ULONG length) override;

    // IAudioHal
    NTSTATUS InitFromDescriptors() override;
    NTSTATUS GetCapabilities(ULONG Capture, ULONG EndpointKind, HalCapabilities* Capabilities) override;
    // Start runs the status thread when the AudioControl interface has an interrupt IN pipe of 6-byte packets;
    // Stop cancels its reads and waits for it to end.
    NTSTATUS Start() override;
    NTSTATUS Stop() override;

    // An interrupt message of an entity: it re-reads the control; a terminal's connector has every stream engine
    // re-check its presence, any other entity's changed node is published as a node change.
    NTSTATUS OnControlChange(ULONG entityId, ULONG controlSelector, ULONG channel);

    // The formats of one alternate setting over the sample rates of the clock node.
    NTSTATUS AddFormats(CUsbAudioStream* engine, ULONG clockNodeId, UCHAR formatType, ULONG bmFormats,
                        UCHAR alternateSetting, const WAVEFORMATEXTENSIBLE& formatTemplate);
    NTSTATUS BuildEntity(UCHAR subtype, const UCHAR* descriptor) override;
    // The stream engine of one AudioStreaming interface, made and initialised; the caller holds its reference.
    NTSTATUS NewStreamEngine(BOOLEAN capture, UCHAR interfaceNumber, ULONG terminalNode, ULONG clockNode,
                             CUsbAudioStream** stream);

protected:
    BOOLEAN ChooseStatusPipes(PUSBD_INTERFACE_INFORMATION info) override;
    void StatusThread() override;
};

NTSTATUS CreateHalUAC20(PUNKNOWN* unknown, PUNKNOWN outer, USHORT idVendor, USHORT idProduct);
