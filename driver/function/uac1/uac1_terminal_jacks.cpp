// Jack tables and jack presence of the USB Audio Class 1.0 terminals.
#include "function/uac1/uac1_terminal_jacks.h"

#include "function/entity_node_builder.h"
#include "function/uac_entity_request.h"

namespace {

constexpr ULONG JACK_ENTRY_BYTES = 8;
constexpr ULONG JACK_TABLE_FIRST_READ = 9;
constexpr ULONG JACK_PRESENCE_BYTES = 6;

constexpr ULONG g_JackColors[16] = {
    0, 0, 0x808080, 0x0000FF, 0x00FF00, 0xFF0000, 0xFF8000, 0xFFFF00,
    0x800080, 0xFF0080, 0, 0, 0, 0, 0xFFFFFF, 0,
};

// The bytes are read little-endian: 01 02 03 04 gives 0x04030201.
ULONG ReadUlong(const UCHAR* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24; }

}  // namespace

// The UAC1 set sends vendor requests and keeps per-jack presence detection. The UAC2 set sends
// class requests, so each jack read through it has PresenceDetect cleared.
const TerminalRequestSet g_Uac1TerminalRequests = {ENTITY_REQUEST_VENDOR, UAC1_VENDOR_TERMINAL_REQUEST,
                                                   UAC1_VENDOR_OUTPUT_TYPE_LIST, TRUE, UAC1_ENTITY_TAG};
const TerminalRequestSet g_Uac2TerminalRequests = {0, UAC2_CUR, UAC2_RANGE, FALSE, UAC2_ENTITY_TAG};

// An index of 16 or more gives 0 instead of reading past the table.
ULONG JackColor(ULONG index) { return index < 16 ? g_JackColors[index] : 0; }

void ConvertJackEntry(const UCHAR* entry, JackRecord* record)
{
    const ULONG word = ReadUlong(entry + 4);
    // A nonzero value in bits 8 to 11 marks the jack as always connected and without presence
    // detection. For word 0x21033500, that field is 5, the color index is 3 (the fourth table
    // entry), the connection type is 0x03, GeoLocation is 1 and GenLocation is 2.
    const BOOLEAN noPresenceDetect = ((word >> 8) & 0xF) != 0;
    record->ChannelMapping = ReadUlong(entry);
    record->Color = JackColor((word >> 12) & 0xF);
    record->ConnectionType = (word >> 16) & 0xFF;
    record->GeoLocation = (word >> 24) & 0xF;
    record->GenLocation = (word >> 28) & 0xF;
    record->PortConnection = 0;
    record->Reserved = 0;
    record->IsConnected = noPresenceDetect ? 1 : 0;
    record->PresenceDetect = noPresenceDetect ? 0 : 1;
}

NTSTATUS ReadJackTable(IUsbDevice* usb, UCHAR terminalId, const TerminalRequestSet& requests, ULONG* count,
                       JackRecord** records)
{
    const ULONG tag = requests.tag;
    *count = 0;
    *records = nullptr;
    UCHAR head[JACK_TABLE_FIRST_READ];
    NTSTATUS status = SendEntityRequest(usb, terminalId, ENTITY_REQUEST_READ | requests.flags, requests.current,
                                        UAC1_VENDOR_JACK_TABLE, head, sizeof(head));
    // A failed first read or a count of 0 is not an error: the terminal simply reports no jacks.
    if (!NT_SUCCESS(status) || head[0] == 0) {
        return STATUS_SUCCESS;
    }
    const ULONG jacks = head[0];
    // The table is one count byte followed by 8 bytes per jack. For example, 3 jacks read 25
    // bytes, with entry i starting at byte 1 + 8i.
    const ULONG bytes = JACK_ENTRY_BYTES * jacks + 1;
    auto* table = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, bytes, tag));
    // The kept records come from non-paged pool, and on success the caller owns them. The raw
    // table is freed before returning.
    auto* kept = static_cast<JackRecord*>(ExAllocatePoolWithTag(NonPagedPoolNx, jacks * sizeof(JackRecord), tag));
    if (table == nullptr || kept == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        RtlZeroMemory(kept, jacks * sizeof(JackRecord));
        status = SendEntityRequest(usb, terminalId, ENTITY_REQUEST_READ | requests.flags, requests.current,
                                   UAC1_VENDOR_JACK_TABLE, table, bytes);
    }
    if (NT_SUCCESS(status)) {
        // The count is the first answer's: the second fills (or leaves zeroed) exactly that many entries.
        for (ULONG i = 0; i < jacks; ++i) {
            ConvertJackEntry(table + 1 + JACK_ENTRY_BYTES * i, &kept[i]);
            if (!requests.perJackDetection) {
                kept[i].PresenceDetect = 0;
            }
        }
        *count = jacks;
        *records = kept;
    } else if (kept != nullptr) {
        ExFreePool(kept);
    }
    if (table != nullptr) {
        ExFreePool(table);
    }
    return status;
}

NTSTATUS ReportJackPresence(IUsbDevice* usb, UCHAR terminalId, const TerminalRequestSet& requests,
                            const JackRecord* kept, ULONG count, JackRecord* out)
{
    UCHAR answer[JACK_PRESENCE_BYTES];
    NTSTATUS status = SendEntityRequest(usb, terminalId, ENTITY_REQUEST_READ | requests.flags, requests.current,
                                        UAC1_VENDOR_JACK_PRESENCE, answer, sizeof(answer));
    // When the presence read fails, the mask is 0, so only the branches below decide each jack.
    const ULONG mask = NT_SUCCESS(status) ? ReadUlong(answer + 1) : 0;
    RtlCopyMemory(out, kept, count * sizeof(JackRecord));
    for (ULONG i = 0; i < count; ++i) {
        if ((out[i].ChannelMapping & mask) != 0) {
            out[i].IsConnected = 1;
        } else if (!requests.perJackDetection || out[i].PresenceDetect != 0) {
            out[i].IsConnected = 0;
        } else {
            out[i].IsConnected = 1;
            // Meeting such a jack also makes the result success, so a failed presence read still
            // returns success whenever one is present.
            status = STATUS_SUCCESS;
        }
    }
    return status;
}
