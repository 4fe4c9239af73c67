// The endpoints of an AudioStreaming alternate setting as the USB streams use them: the data endpoint a stream
// sends on or receives from, the packets it carries each millisecond, and the largest packet a format needs
// there. The streams size their transfers by these rules and offer only the formats whose largest packet at their
// nominal rate the data endpoint takes; a render stream that follows feedback sends no packet larger than that.
#pragma once

#include "platform/usb.h"

// What one alternate setting gives a stream of one direction.
struct StreamingEndpoint {
    // Bytes the data endpoint takes or gives in one service interval (at high speed times its transactions);
    // 0: the setting has no isochronous data endpoint of the direction.
    ULONG MaxPacketBytes;
    // Packets per millisecond as the stream counts them (GetPacketsPerFrame); 0: the stream cannot run on the
    // setting, whose endpoint is served less often than once a millisecond.
    ULONG PacketsPerMs;
};

// The interface descriptor of an AudioStreaming interface's alternate setting, NULL when there is none.
PUSB_INTERFACE_DESCRIPTOR FindStreamingSetting(PUSB_CONFIGURATION_DESCRIPTOR Config, ULONG InterfaceNumber,
                                               UCHAR AlternateSetting);
// The next endpoint descriptor after the given descriptor and before the next interface; the walk ends at a
// malformed descriptor or the configuration's total length.
PUSB_ENDPOINT_DESCRIPTOR NextSettingEndpoint(PUSB_CONFIGURATION_DESCRIPTOR Config, PUSB_COMMON_DESCRIPTOR From);
// Packets per millisecond of an isochronous endpoint: 1 at full speed; 8, 4, 2 or 1 for a high-speed bInterval of 1
// to 4; 0 for a high-speed endpoint served less often (or a bInterval of 0).
ULONG PacketsPerMsOfInterval(BOOLEAN HighSpeed, UCHAR Interval);
// Bytes an isochronous endpoint moves in one service interval: wMaxPacketSize's size field, at high speed times
// the transactions its bits 11 and 12 add.
ULONG EndpointPacketBytes(BOOLEAN HighSpeed, USHORT MaxPacketSize);

// The data endpoint of a setting for a stream of that direction: the last endpoint of the direction (the pipe the
// stream selects), with the packets per millisecond the stream counts from the setting's first isochronous data
// endpoint (1 without one); 0 when the data endpoint itself is served at another interval, so that the bus would
// refuse the stream's transfers. FALSE when the setting does not exist.
BOOLEAN DescribeStreamingEndpoint(PUSB_CONFIGURATION_DESCRIPTOR Config, ULONG InterfaceNumber, UCHAR AlternateSetting,
                                  BOOLEAN Capture, BOOLEAN HighSpeed, StreamingEndpoint* Endpoint);
// The highest rate, in frames of FrameBytes a second, whose every packet the endpoint carries: as many whole frames
// as a packet holds, each packet interval (each packet's share of the rate rounded up to a whole frame stays within
// that). 0 when the stream cannot run on the endpoint or it holds no whole frame.
ULONG StreamingEndpointTopRate(const StreamingEndpoint& Endpoint, ULONG FrameBytes);
// Whether the endpoint carries a stream at Rate: it is one the stream can run on and its largest packet fits.
BOOLEAN StreamingEndpointCarries(const StreamingEndpoint& Endpoint, ULONG Rate, ULONG FrameBytes);
