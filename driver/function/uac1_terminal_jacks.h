// The jacks of a USB Audio Class 1.0 terminal as its vendor requests report them: the jack table turned into jack
// records, and the presence mask that says which channels have a plug.
#pragma once

#include "core/iusb_device.h"
#include "function/node_kinds.h"

// The terminals' vendor requests (all but the type list are request 0x81).
inline constexpr UCHAR UAC1_VENDOR_TERMINAL_REQUEST = 0x81;
inline constexpr UCHAR UAC1_VENDOR_OUTPUT_TYPE_LIST = 0x86;
inline constexpr USHORT UAC1_VENDOR_JACK_TABLE = 0x02FF;
inline constexpr USHORT UAC1_VENDOR_JACK_PRESENCE = 0x0200;
inline constexpr USHORT UAC1_VENDOR_OUTPUT_TYPE = 0x0800;

// The colour of a jack's colour index (0x00RRGGBB).
ULONG JackColor(ULONG index);
// One 8-byte table entry (channel mapping, then the word with presence, colour, connection and locations).
void ConvertJackEntry(const UCHAR* entry, JackRecord* record);

// Reads the terminal's jack table. A first request that fails, or a count of 0, means no jacks (STATUS_SUCCESS,
// count 0, no records); otherwise the records come from non-paged pool under tag and belong to the caller.
NTSTATUS ReadJackTable(IUsbDevice* usb, UCHAR terminalId, ULONG tag, ULONG* count, JackRecord** records);

// Copies count kept records to out and sets each one's connected word from the device's presence mask: a jack
// whose channels have a plug is connected, one that detects presence and has none is not, and one that cannot
// detect presence is. The presence request's status is returned, unless a jack without presence detection was
// reported, which makes it STATUS_SUCCESS.
NTSTATUS ReportJackPresence(IUsbDevice* usb, UCHAR terminalId, const JackRecord* kept, ULONG count,
                            JackRecord* out);
