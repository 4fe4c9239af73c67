// The USB Audio Class 1.0 terminal entities. An input terminal reports the endpoint kind of its terminal type and
// its jacks; an output terminal can stand for several output types between which the device switches, keeps the
// current one (also in "Settings"), and builds one output terminal node per type with an output-type selector
// over them.
#pragma once

#include "core/iusb_device.h"
#include "core/mutex_lock.h"
#include "function/uac1/uac1_terminal_jacks.h"
#include "function/uac_entity.h"

// What both terminals share: ITerminalNode beside the entity, the terminal type, no capability record.
class CUac1Terminal : public ITerminalNode, public CUacEntity {
public:
    DECLARE_STD_UNKNOWN();
    CUac1Terminal(PUNKNOWN outer, ULONG id) : CUacEntity(outer, id) {}
    NTSTATUS GetCapabilities(HalCapabilities* record) override;
    using CTopoNode::GetKind;  // the entity's kind

protected:
    // wTerminalType (bytes 4-5 of both descriptors).
    USHORT TerminalType() const;
    // A ULONG answer of the terminal interface: STATUS_INVALID_PARAMETER without a place for it.
    static NTSTATUS Answer(ULONG* out, ULONG value);
    // The start of every builder: the entity's id (bTerminalID), its kind (the descriptor subtype) and sources.
    NTSTATUS BeginTerminal(UCHAR subtype, ULONG sourceCount, const ULONG* sources);
    // The jack table of the type the device is switched to (records in the class's pool).
    NTSTATUS ReadJacks(IUsbDevice* usb, ULONG* count, JackRecord** records);
    // Copies count kept records to records with their connected word from the device's presence mask.
    NTSTATUS ReportPresence(const JackRecord* kept, ULONG count, JackRecord* records);
    // The USB device and the HAL of the entity, both with a reference, or neither (the failure returned).
    NTSTATUS QueryDevice(IUsbDevice** usb, IAudioHal** hal);
    // Refresh on every node of a kind (the first one only when firstOnly); the id of the last node refreshed goes
    // to refreshedId. How many were refreshed.
    ULONG RefreshNodes(ULONG kind, BOOLEAN firstOnly, ULONG* refreshedId = nullptr);
    // Whether the device is asked for jacks and output types: not for a streaming terminal.
    virtual BOOLEAN ReadsDevice() const;

    // The requests and pool tag of this class of terminals.
    const TerminalRequestSet* m_pRequests = &g_Uac1TerminalRequests;
};

class CUac1InputTerminal : public CUac1Terminal {
public:
    CUac1InputTerminal(PUNKNOWN outer, ULONG id);
    ~CUac1InputTerminal() override;

    // ITerminalNode; the type index is ignored.
    using CUac1Terminal::GetKind;
    NTSTATUS GetKind(ULONG* endpointKind) override;
    NTSTATUS GetKindCount(ULONG* count) override;
    NTSTATUS GetKinds(ULONG* kinds) override;
    NTSTATUS SetKind(ULONG endpointKind) override;
    NTSTATUS GetJackCount(ULONG* count, ULONG typeIndex) override;
    NTSTATUS GetJackDescriptions(ULONG size, JackRecord* records, ULONG typeIndex) override;
    virtual NTSTATUS BuildNodes(IAudioHal* hal);

    NTSTATUS OnInterrupt(ULONG cs, ULONG channel, ULONG* nodeId) override;
    NTSTATUS InitFromDescriptor(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal);

protected:
    // The endpoint kind of the terminal type.
    virtual ULONG InputKind(USHORT terminalType) const { return Uac1InputKind(terminalType); }

    ULONG m_ulJackCount = 0;
    JackRecord* m_pJacks = nullptr;  // non-paged, "UA10"
};

class CUac1OutputTerminal : public CUac1Terminal {
public:
    CUac1OutputTerminal(PUNKNOWN outer, ULONG id);
    ~CUac1OutputTerminal() override;

    // ITerminalNode; the type index names one of the output types.
    using CUac1Terminal::GetKind;
    NTSTATUS GetKind(ULONG* endpointKind) override;
    NTSTATUS GetKindCount(ULONG* count) override;
    NTSTATUS GetKinds(ULONG* kinds) override;
    // Switches the device to the first output type of that kind and remembers it.
    NTSTATUS SetKind(ULONG endpointKind) override;
    NTSTATUS GetJackCount(ULONG* count, ULONG typeIndex) override;
    NTSTATUS GetJackDescriptions(ULONG size, JackRecord* records, ULONG typeIndex) override;
    virtual NTSTATUS BuildNodes(IAudioHal* hal);

    // The device's current output type, taken over when it changed; the selector and terminal nodes refreshed.
    NTSTATUS OnInterrupt(ULONG cs, ULONG channel, ULONG* nodeId) override;
    NTSTATUS InitFromDescriptor(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal);

protected:
    // The start of every builder: id, kind and the single source.
    NTSTATUS BeginOutputTerminal();
    // One output terminal node per output type (tag: the builder's pool tag), then, with several types and a
    // node for each, the output-type selector over them. A node that cannot be allocated ends the building
    // with success and no selector; made says how many terminal nodes there are.
    NTSTATUS BuildTypeNodes(IAudioHal* hal, ULONG tag, ULONG* made);
    NTSTATUS ReadOutputTypes(IUsbDevice* usb);
    // Whether the terminal can stand for the kind: one of its types has it, or, with one type only, a render
    // endpoint can be shown as it (a settings file may show a speaker terminal as headphones). The end of a
    // capture stream stands for the stream alone.
    BOOLEAN TakesKind(ULONG kind) const;
    // The current kind; a terminal of one type is always on it, so its type takes the kind too.
    void SetCurrentKind(ULONG kind);
    // The kind of the output type the device reports as current, taken over (current kind, stored kind) when the
    // terminal can stand for it; one none of its types has changes nothing. Whether it was taken.
    BOOLEAN TakeReportedKind(ULONG kind, PDEVICE_OBJECT deviceObject);
    NTSTATUS ReadJackTable(IUsbDevice* usb, ULONG typeIndex);
    NTSTATUS AllocateTypes(ULONG count);
    // Selects an output type on the device; whether the device took it is not looked at.
    void SelectType(IUsbDevice* usb, USHORT code);
    NTSTATUS ReadCurrentType(IUsbDevice* usb, USHORT* code);
    // "UACUnit" and the terminal id: the current kind in "Settings".
    void AccessStoredKind(PDEVICE_OBJECT deviceObject, ULONG operation, ULONG* kind);

    // Makes a switch (the current kind, the device's type and the terminal nodes' jacks) and a device report (the
    // device's type read and compared with the current kind, and the nodes refreshed from it) one step each: a
    // report read before a switch and taken over after it would put the old kind back while the device has the new
    // one, and jacks read for the old type would overwrite those of the new one. The output-type selector over the
    // types switches and refreshes under it too, so that its own current kind follows the same steps. Taken before
    // an engine's registration lock (a report that switches the type renames the streams under it).
    CKMutexLock m_KindLock;
    ULONG m_ulCurrentKind = 0;
    ULONG m_ulTypeCount = 0;
    ULONG* m_pKinds = nullptr;          // non-paged, "UA10"
    USHORT* m_pTypeCodes = nullptr;     // non-paged, "UA10"
    ULONG* m_pJackCounts = nullptr;     // non-paged, "UA10"
    JackRecord** m_ppJacks = nullptr;   // non-paged, "UA10": per type, non-paged records
};
