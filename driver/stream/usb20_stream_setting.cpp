// CUsbAudioStream: what the USB Audio Class 2.0 streams share: the rate on the clock source and the
// valid-alternate-settings control of the interface.
#include "core/iaudio_hal.h"
#include "function/node_interfaces.h"
#include "stream/usb20_render_stream.h"

namespace {

// CUR is the class request code, and the control selector sits in the high byte of wValue with
// channel 0 in the low byte.
constexpr UCHAR CUR = 0x01;
constexpr USHORT AS_VAL_ALT_SETTINGS_CONTROL = 0x0200;
// bControlSize and at most four bytes of bmValidAltSettings.
constexpr ULONG VALID_SETTINGS_BYTES = 5;

}  // namespace

// Looks up IAudioHal on the HAL, scans every node keeping the last whose id matches, asks that
// node for IClockNode and sets the rate there. The result is the first failing step's status, or
// STATUS_UNSUCCESSFUL when the HAL is absent or no node has the id.
NTSTATUS CUsbAudioStream::SetClockSampleRate(ULONG ClockNodeId, ULONG Rate)
{
    IAudioHal* hal = NULL;
    NTSTATUS status =
        m_pHal != NULL ? m_pHal->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&hal)) : STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The HAL's node with the id (the last one, as the HAL finds its nodes).
    ITopoNode* node = NULL;
    const ULONG count = hal->GetNodeCount();
    for (ULONG i = 0; i < count; ++i) {
        ITopoNode* candidate = NULL;
        if (NT_SUCCESS(hal->GetNode(i, &candidate)) && candidate != NULL && candidate->GetId() == ClockNodeId) {
            node = candidate;
        }
    }
    IClockNode* clock = NULL;
    status = node != NULL ? node->QueryInterface(IID_IClockNode, reinterpret_cast<PVOID*>(&clock))
                          : STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status)) {
        status = clock->SetSampleRate(Rate);
        clock->Release();
    }
    hal->Release();
    return status;
}

BOOLEAN CUsbAudioStream::QueryAlternateSettingValid(UCHAR AlternateSetting)
{
    if (AlternateSetting == 0) {
        return TRUE;
    }
    IUsbDevice* device = QueryUsbDevice();
    if (device == NULL) {
        return FALSE;
    }
    // One allocation holds the URB followed by the 5-byte reply buffer, so a single free releases
    // both.
    constexpr ULONG size = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size + VALID_SETTINGS_BYTES, USB20_STREAM_TAG));
    BOOLEAN valid = FALSE;
    if (urb != NULL) {
        RtlZeroMemory(urb, size + VALID_SETTINGS_BYTES);
        PUCHAR data = reinterpret_cast<PUCHAR>(urb) + size;
        // An IN class request to the interface (wIndex is the interface number). A short reply is
        // accepted, so fewer than five bytes may arrive.
        UsbBuildVendorRequest(urb, URB_FUNCTION_CLASS_INTERFACE, static_cast<USHORT>(size),
                              USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, CUR,
                              AS_VAL_ALT_SETTINGS_CONTROL, static_cast<USHORT>(m_InterfaceNumber), data, NULL,
                              VALID_SETTINGS_BYTES, NULL);
        if (NT_SUCCESS(device->SubmitUrb(urb))) {
            // After completion the buffer length holds the bytes actually received. Example:
            // received 2, data[0] = 1, data[1] = 0x05 gives bitmapBytes 1. Setting 2 is byte 0,
            // bit 2, which is set, so it is valid. Setting 8 fails 8 < 8 * 1, so it is not.
            const ULONG received = urb->UrbControlVendorClassRequest.TransferBufferLength;
            const ULONG bitmapBytes = received > 1 ? received - 1 : 0;
            const ULONG byte = AlternateSetting / 8;
            valid = received >= 1 && AlternateSetting < 8u * data[0] && byte < bitmapBytes &&
                    (data[1 + byte] & (1u << (AlternateSetting % 8))) != 0;
        }
        ExFreePoolWithTag(urb, USB20_STREAM_TAG);
    }
    device->Release();
    return valid;
}
