// The jacks of a terminal as its requests report them: the jack table turned into jack records, and the presence
// mask that says which channels have a plug. A USB Audio Class 1.0 terminal is asked with vendor requests and
// reports per jack whether it detects a plug; a 2.0 terminal is asked with class requests on its connector control,
// whose block alone says what is plugged.
#pragma once

#include "core/iusb_device.h"
#include "function/node_kinds.h"

// The terminals' vendor requests (all but the type list are request 0x81).
inline constexpr UCHAR UAC1_VENDOR_TERMINAL_REQUEST = 0x81;
inline constexpr UCHAR UAC1_VENDOR_OUTPUT_TYPE_LIST = 0x86;
inline constexpr USHORT UAC1_VENDOR_JACK_TABLE = 0x02FF;
inline constexpr USHORT UAC1_VENDOR_JACK_PRESENCE = 0x0200;
inline constexpr USHORT UAC1_VENDOR_OUTPUT_TYPE = 0x0800;

// How a class of terminals is asked for its jacks and output types: the request flags (vendor or class), the
// request of the jack table, the presence, the current type and its selection, the request of the type list,
// whether jacks without presence detection count as always connected, and the pool tag of what is read.
struct TerminalRequestSet {
    ULONG flags;
    UCHAR current;
    UCHAR list;
    BOOLEAN perJackDetection;
    ULONG tag;
};

extern const TerminalRequestSet g_Uac1TerminalRequests;
extern const TerminalRequestSet g_Uac2TerminalRequests;

// The colour of a jack's colour index (0x00RRGGBB).
ULONG JackColor(ULONG index);
// One 8-byte table entry (channel mapping, then the word with presence, colour, connection and locations).
void ConvertJackEntry(const UCHAR* entry, JackRecord* record);

// Reads the terminal's jack table. A first request that fails, or a count of 0, means no jacks (STATUS_SUCCESS,
// count 0, no records): the table is not a request every device answers. Otherwise the records come from
// non-paged pool under the set's tag and belong to the caller; without per-jack detection their presence-detect
// word is 0.
NTSTATUS ReadJackTable(IUsbDevice* usb, UCHAR terminalId, const TerminalRequestSet& requests, ULONG* count,
                       JackRecord** records);

// Copies count kept records to out and sets each one's connected word from the device's presence mask: a jack
// whose channels have a plug is connected, and one that has none is not, unless (per-jack detection) it cannot
// detect presence: then it is connected and the result is STATUS_SUCCESS. Otherwise the presence request's status
// is returned (a failed request counts as no plug anywhere).
NTSTATUS ReportJackPresence(IUsbDevice* usb, UCHAR terminalId, const TerminalRequestSet& requests,
                            const JackRecord* kept, ULONG count, JackRecord* out);
