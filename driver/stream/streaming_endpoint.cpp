// The endpoint geometry of AudioStreaming alternate settings and the packets a stream needs on them.
#include "stream/streaming_endpoint.h"

namespace {

// The class and subclass codes the setting lookup requires; the protocol is left open with -1.
constexpr LONG AUDIO_INTERFACE_CLASS = 1;
constexpr LONG AUDIO_STREAMING_SUBCLASS = 2;
constexpr UCHAR ENDPOINT_DIRECTION_IN = 0x80;
constexpr UCHAR ENDPOINT_USAGE_DATA = 0;
// Bits 0 to 10 of wMaxPacketSize hold the size; bits 11 and 12 are read separately for the extra
// high-speed transactions.
constexpr USHORT PACKET_SIZE_MASK = 0x7FF;

// Bits 0 and 1 of bmAttributes give the transfer type; bits 4 and 5 give the usage, where 0 is a
// data endpoint.
UCHAR TransferType(const USB_ENDPOINT_DESCRIPTOR* Endpoint) { return Endpoint->bmAttributes & 0x03; }
UCHAR Usage(const USB_ENDPOINT_DESCRIPTOR* Endpoint) { return (Endpoint->bmAttributes >> 4) & 0x03; }

}  // namespace

PUSB_INTERFACE_DESCRIPTOR FindStreamingSetting(PUSB_CONFIGURATION_DESCRIPTOR Config, ULONG InterfaceNumber,
                                               UCHAR AlternateSetting)
{
    if (Config == NULL) {
        return NULL;
    }
    return USBD_ParseConfigurationDescriptorEx(Config, Config, static_cast<LONG>(InterfaceNumber), AlternateSetting,
                                               AUDIO_INTERFACE_CLASS, AUDIO_STREAMING_SUBCLASS, -1);
}

PUSB_ENDPOINT_DESCRIPTOR NextSettingEndpoint(PUSB_CONFIGURATION_DESCRIPTOR Config, PUSB_COMMON_DESCRIPTOR From)
{
    // The walk starts past From's own descriptor, so passing the previous endpoint continues the
    // walk without returning that endpoint again.
    PUCHAR p = reinterpret_cast<PUCHAR>(From) + From->bLength;
    while (PUSB_COMMON_DESCRIPTOR d = USBD_ParseDescriptors(Config, Config->wTotalLength, p, -1)) {
        // An interface descriptor begins the next setting, so none of its endpoints belong to this
        // one.
        if (d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) {
            return NULL;
        }
        // A descriptor too short for an endpoint structure is stepped over rather than read as
        // one.
        if (d->bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE && d->bLength >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            return reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(d);
        }
        p += d->bLength;
    }
    return NULL;
}

ULONG PacketsPerMsOfInterval(BOOLEAN HighSpeed, UCHAR Interval)
{
    if (!HighSpeed) {
        return 1;
    }
    // For example, a bInterval of 1 gives 8 >> 0 = 8, and a bInterval of 3 gives 8 >> 2 = 2.
    return Interval >= 1 && Interval <= 4 ? 8u >> (Interval - 1) : 0;
}

ULONG EndpointPacketBytes(BOOLEAN HighSpeed, USHORT MaxPacketSize)
{
    const ULONG size = MaxPacketSize & PACKET_SIZE_MASK;
    // For example, 0x13FF at high speed gives 1023 × (1 + 2) = 3069 bytes.
    return HighSpeed ? size * (1 + ((MaxPacketSize >> 11) & 3)) : size;
}

BOOLEAN DescribeStreamingEndpoint(PUSB_CONFIGURATION_DESCRIPTOR Config, ULONG InterfaceNumber, UCHAR AlternateSetting,
                                  BOOLEAN Capture, BOOLEAN HighSpeed, StreamingEndpoint* Endpoint)
{
    *Endpoint = {};
    PUSB_INTERFACE_DESCRIPTOR setting = FindStreamingSetting(Config, InterfaceNumber, AlternateSetting);
    if (setting == NULL) {
        return FALSE;
    }
    const USB_ENDPOINT_DESCRIPTOR* data = NULL;
    const USB_ENDPOINT_DESCRIPTOR* counted = NULL;
    for (PUSB_ENDPOINT_DESCRIPTOR e = NextSettingEndpoint(Config, reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(setting));
         e != NULL; e = NextSettingEndpoint(Config, reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(e))) {
        // Each matching endpoint overwrites data, so the last one of the direction is kept.
        if (((e->bEndpointAddress & ENDPOINT_DIRECTION_IN) != 0) == (Capture != FALSE)) {
            data = e;
        }
        if (counted == NULL && TransferType(e) == USB_ENDPOINT_TYPE_ISOCHRONOUS && Usage(e) == ENDPOINT_USAGE_DATA) {
            counted = e;
        }
    }
    // The setting exists, so the result is TRUE even though Endpoint stays zeroed.
    if (data == NULL || TransferType(data) != USB_ENDPOINT_TYPE_ISOCHRONOUS) {
        return TRUE;
    }
    Endpoint->MaxPacketBytes = EndpointPacketBytes(HighSpeed, data->wMaxPacketSize);
    const ULONG perMs = counted != NULL ? PacketsPerMsOfInterval(HighSpeed, counted->bInterval) : 1;
    // For example, at high speed a counted bInterval of 1 (8) against a data bInterval of 2 (4)
    // gives 0.
    Endpoint->PacketsPerMs = perMs == PacketsPerMsOfInterval(HighSpeed, data->bInterval) ? perMs : 0;
    return TRUE;
}

ULONG StreamingEndpointTopRate(const StreamingEndpoint& Endpoint, ULONG FrameBytes)
{
    // A zero frame size returns 0 instead of dividing by it; otherwise 1023 bytes over 6-byte
    // frames gives 170 × 1 × 1000 = 170000 at full speed.
    if (FrameBytes == 0) {
        return 0;
    }
    // A packet of at most four transactions of 2047 bytes, at most eight packets a millisecond: no overflow.
    return Endpoint.MaxPacketBytes / FrameBytes * Endpoint.PacketsPerMs * 1000;
}

BOOLEAN StreamingEndpointCarries(const StreamingEndpoint& Endpoint, ULONG Rate, ULONG FrameBytes)
{
    const ULONG top = StreamingEndpointTopRate(Endpoint, FrameBytes);
    // A top rate of 0 refuses every rate, even 0.
    return top != 0 && Rate <= top;
}
