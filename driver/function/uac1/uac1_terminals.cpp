// The USB Audio Class 1.0 input and output terminal entities.
#include "function/uac1/uac1_terminals.h"

#include "core/settings_registry.h"
#include "function/entity_node_builder.h"
#include "function/uac1/uac1_terminal_jacks.h"
#include "function/uac_entity_request.h"
#include "function/output_type_selector_node.h"
#include "function/terminal_node.h"

namespace {

// Descriptor subtypes: InitEntityFromDescriptor is given them for each terminal class, and
// BeginTerminal stores them as the entity's kind.
constexpr UCHAR SUBTYPE_INPUT_TERMINAL = 2;
constexpr UCHAR SUBTYPE_OUTPUT_TERMINAL = 3;
// wTerminalType of a streaming terminal. ReadsDevice is FALSE for it, so no jack table or
// output-type list is requested, and a single-type output terminal of this type takes
// ENDPOINT_KIND_STREAM alone.
constexpr USHORT TERMINAL_TYPE_STREAMING = 0x0101;
// The fields each descriptor is read to: wTerminalType (bytes 4-5), and an output terminal's bSourceID (byte 7).
constexpr UCHAR INPUT_TERMINAL_MIN_LENGTH = 6;
constexpr UCHAR OUTPUT_TERMINAL_MIN_LENGTH = 8;
// The direction argument of hal->GetCapabilities: CAPTURE for the input terminal's node, RENDER
// for each output type's node.
constexpr ULONG CAPTURE = 1;
constexpr ULONG RENDER = 0;
// A type list whose byte count a control transfer cannot carry is not read.
constexpr ULONG MAX_OUTPUT_TYPES = (0xFFFF - 2) / 6;
// AccessStoredKind appends the terminal id in at least two digits, so id 5 gives "UACUnit05"; the
// 20 characters hold the 7 of the prefix, the digits and the terminating null.
constexpr PCWSTR STORED_KIND_PREFIX = u"UACUnit";
constexpr ULONG STORED_KIND_CHARS = 20;
// No endpoint kind: beyond the table, so no terminal takes it.
constexpr ULONG NO_KIND = ENDPOINT_KIND_COUNT;

// Input terminal types whose jacks are reported.
BOOLEAN ReportsJacks(USHORT type)
{
    // The bounds are inclusive, so 0x0206 reports its jacks and 0x0207 does not; GetJackCount
    // answers 0 for every other type even when a table was read.
    return (type >= 0x0201 && type <= 0x0206) || (type >= 0x0401 && type <= 0x0405) || type == 0x0601 ||
           type == 0x0603 || type == 0x0605;
}

// On success *out is never null: a QueryInterface that succeeds without a pointer becomes
// STATUS_UNSUCCESSFUL, so callers may use *out on success alone.
template <class T>
NTSTATUS QueryHalInterface(IUnknown* device, REFIID iid, T** out)
{
    *out = nullptr;
    NTSTATUS status = device->QueryInterface(iid, reinterpret_cast<PVOID*>(out));
    if (NT_SUCCESS(status) && *out == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

// The value starts at 0 and the read's status is dropped, so callers see 0 unless
// RegistryAccessSettings writes it; the callers treat 0 as the setting being off.
ULONG ReadSetting(PDEVICE_OBJECT deviceObject, PCWSTR name)
{
    ULONG value = 0;
    RegistryAccessSettings(deviceObject, REGISTRY_READ, &value, sizeof(value), name);
    return value;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Both terminals

NTSTATUS CUac1Terminal::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    // CUacEntity::NonDelegatingQueryInterface is an argument, so it runs before AnswerInterface on
    // every call, whatever riid asks for.
    return AnswerInterface(this, static_cast<ITerminalNode*>(this), IID_ITerminalNode, riid, ppvObject,
                           CUacEntity::NonDelegatingQueryInterface(riid, ppvObject));
}

USHORT CUac1Terminal::TerminalType() const
{
    // Little-endian: bytes 4 and 5 of 0x01 and 0x03 give 0x0301. Needs m_pDescriptor set and at
    // least 6 bytes long, the smaller of the two minimum lengths.
    return static_cast<USHORT>(m_pDescriptor[4] | m_pDescriptor[5] << 8);
}

// Virtual, so a subclass can decide which terminals are asked; here only the streaming type is
// not.
BOOLEAN CUac1Terminal::ReadsDevice() const { return TerminalType() != TERMINAL_TYPE_STREAMING; }

NTSTATUS CUac1Terminal::Answer(ULONG* out, ULONG value)
{
    if (out == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *out = value;
    return STATUS_SUCCESS;
}

NTSTATUS CUac1Terminal::BeginTerminal(UCHAR subtype, ULONG sourceCount, const ULONG* sources)
{
    // Byte 3, bTerminalID, is also the entity id of every request the terminal sends.
    m_Id = m_pDescriptor[3];
    m_Kind = subtype;
    return SetSources(sourceCount, sources);
}

NTSTATUS CUac1Terminal::ReadJacks(IUsbDevice* usb, ULONG* count, JackRecord** records)
{
    // The table is read for whatever type the device is switched to at the time; its records come
    // from the pool under m_pRequests->tag.
    return ::ReadJackTable(usb, m_pDescriptor[3], *m_pRequests, count, records);
}

NTSTATUS CUac1Terminal::ReportPresence(const JackRecord* kept, ULONG count, JackRecord* records)
{
    IUsbDevice* usb = nullptr;
    // A reference held for the presence request alone and released before returning, whatever its
    // status.
    NTSTATUS status = QueryEntityUsbDevice(m_pHal, &usb);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ReportJackPresence(usb, m_pDescriptor[3], *m_pRequests, kept, count, records);
    usb->Release();
    return status;
}

NTSTATUS CUac1Terminal::QueryDevice(IUsbDevice** usb, IAudioHal** hal)
{
    // If the HAL query fails, the USB reference taken first is released and *usb cleared, so a
    // caller that gets a failure has nothing to release.
    NTSTATUS status = QueryEntityUsbDevice(m_pHal, usb);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = QueryHalInterface(m_pHal, IID_IAudioHal, hal);
    if (!NT_SUCCESS(status)) {
        (*usb)->Release();
        *usb = nullptr;
    }
    return status;
}

ULONG CUac1Terminal::RefreshNodes(ULONG kind, BOOLEAN firstOnly, ULONG* refreshedId)
{
    ULONG count = 0;
    ULONG refreshed = 0;
    GetNodeCount(&count);
    // refreshedId receives the id of each matching node in turn, so without firstOnly it ends with
    // the last one's id.
    for (ULONG i = 0; i < count; ++i) {
        ITopoNode* node = nullptr;
        if (NT_SUCCESS(GetNode(i, &node)) && node->GetKind() == kind) {
            if (refreshedId != nullptr) {
                *refreshedId = node->GetId();
            }
            node->Refresh();
            ++refreshed;
            if (firstOnly) {
                break;
            }
        }
    }
    return refreshed;
}

NTSTATUS CUac1Terminal::GetCapabilities(HalCapabilities* record)
{
    UNREFERENCED_PARAMETER(record);
    // Neither terminal fills a capability record; the record is left as the caller passed it.
    return STATUS_NOT_IMPLEMENTED;
}

// ---------------------------------------------------------------------------------------------------------------
// Input terminal

CUac1InputTerminal::CUac1InputTerminal(PUNKNOWN outer, ULONG id) : CUac1Terminal(outer, id) {}

// Frees the table ReadJacks allocated in BuildNodes; a terminal that never built, or a streaming
// one, has none.
CUac1InputTerminal::~CUac1InputTerminal()
{
    if (m_pJacks != nullptr) {
        ExFreePool(m_pJacks);
        m_pJacks = nullptr;
    }
    m_ulJackCount = 0;
}

NTSTATUS CUac1InputTerminal::GetKind(ULONG* endpointKind)
{
    // m_pDescriptor is null until InitFromDescriptor has run.
    if (endpointKind == nullptr || m_pDescriptor == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *endpointKind = InputKind(TerminalType());
    return STATUS_SUCCESS;
}

// An input terminal stands for one kind, that of its type, so GetKinds writes a single value.
NTSTATUS CUac1InputTerminal::GetKindCount(ULONG* count) { return Answer(count, 1); }

NTSTATUS CUac1InputTerminal::GetKinds(ULONG* kinds) { return GetKind(kinds); }

// Accepts only the kind the terminal already has; nothing is sent to the device or stored.
NTSTATUS CUac1InputTerminal::SetKind(ULONG endpointKind)
{
    ULONG kind = 0;
    NTSTATUS status = GetKind(&kind);
    if (NT_SUCCESS(status) && kind != endpointKind) {
        status = STATUS_INVALID_PARAMETER;
    }
    return status;
}

NTSTATUS CUac1InputTerminal::GetJackCount(ULONG* count, ULONG typeIndex)
{
    UNREFERENCED_PARAMETER(typeIndex);
    if (count == nullptr || m_pDescriptor == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *count = ReportsJacks(TerminalType()) ? m_ulJackCount : 0;
    return STATUS_SUCCESS;
}

NTSTATUS CUac1InputTerminal::GetJackDescriptions(ULONG size, JackRecord* records, ULONG typeIndex)
{
    UNREFERENCED_PARAMETER(typeIndex);
    // The caller's buffer must hold the whole table: with 3 jacks, size must be at least 3 *
    // sizeof(JackRecord). A streaming terminal or one without jacks has none to give.
    if (records == nullptr || size == 0 || m_pDescriptor == nullptr || !ReadsDevice() || m_ulJackCount == 0 ||
        size < m_ulJackCount * sizeof(JackRecord)) {
        return STATUS_INVALID_PARAMETER;
    }
    return ReportPresence(m_pJacks, m_ulJackCount, records);
}

NTSTATUS CUac1InputTerminal::OnInterrupt(ULONG cs, ULONG channel, ULONG* nodeId)
{
    UNREFERENCED_PARAMETER(cs);
    UNREFERENCED_PARAMETER(channel);
    // Only the first input terminal node is refreshed and its id returned; a terminal without such
    // a node fails the interrupt.
    if (nodeId == nullptr || RefreshNodes(NODE_KIND_INPUT_TERMINAL, TRUE, nodeId) == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUac1InputTerminal::InitFromDescriptor(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal)
{
    return InitEntityFromDescriptor(this, descriptor, device, hal, SUBTYPE_INPUT_TERMINAL, INPUT_TERMINAL_MIN_LENGTH);
}

NTSTATUS CUac1InputTerminal::BuildNodes(IAudioHal* hal)
{
    // An input terminal has no source entity.
    NTSTATUS status = BeginTerminal(SUBTYPE_INPUT_TERMINAL, 0, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The HAL's node count before the node is adopted, so the new node takes the next index.
    const ULONG nodeId = hal->GetNodeCount();
    const USHORT type = TerminalType();
    // A failure to get the USB device or to read the table ends the build before the node exists;
    // a table the device does not answer is not a failure.
    if (ReadsDevice()) {
        IUsbDevice* usb = nullptr;
        NTSTATUS jackStatus = QueryEntityUsbDevice(m_pHal, &usb);
        if (NT_SUCCESS(jackStatus)) {
            jackStatus = ReadJacks(usb, &m_ulJackCount, &m_pJacks);
            usb->Release();
        }
        if (!NT_SUCCESS(jackStatus)) {
            return jackStatus;
        }
    }
    // The null check relies on this placement new returning null when the pool has no room.
    auto* node = new (NonPagedPoolNx, m_pRequests->tag) CInputTerminalNode(nullptr, nodeId);
    if (node == nullptr) {
        // A terminal without its node would start a device that lacks the endpoint behind it.
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The lambda captures type and hal by reference; the node gets capture capabilities for the
    // mapped terminal type and this terminal as its ITopoNode.
    return AdoptEntityNode(hal, this, node, [&](CInputTerminalNode* n) {
        HalCapabilities capabilities = {};
        hal->GetCapabilities(CAPTURE, MapInputTerminalType(type), &capabilities);
        return n->Init(static_cast<ITopoNode*>(this), &capabilities);
    });
}

// ---------------------------------------------------------------------------------------------------------------
// Output terminal

CUac1OutputTerminal::CUac1OutputTerminal(PUNKNOWN outer, ULONG id) : CUac1Terminal(outer, id) {}

// m_ulTypeCount is set only after all four arrays exist, so after a failed AllocateTypes the
// per-type loop is skipped and only the arrays that were allocated are freed.
CUac1OutputTerminal::~CUac1OutputTerminal()
{
    if (m_ppJacks != nullptr) {
        for (ULONG i = 0; i < m_ulTypeCount; ++i) {
            if (m_ppJacks[i] != nullptr) {
                ExFreePool(m_ppJacks[i]);
            }
        }
        ExFreePool(m_ppJacks);
    }
    if (m_pKinds != nullptr) {
        ExFreePool(m_pKinds);
    }
    if (m_pTypeCodes != nullptr) {
        ExFreePool(m_pTypeCodes);
    }
    if (m_pJackCounts != nullptr) {
        ExFreePool(m_pJackCounts);
    }
}

NTSTATUS CUac1OutputTerminal::GetKind(ULONG* endpointKind) { return Answer(endpointKind, m_ulCurrentKind); }

NTSTATUS CUac1OutputTerminal::GetKindCount(ULONG* count) { return Answer(count, m_ulTypeCount); }

// The caller's buffer must hold as many values as GetKindCount reports.
NTSTATUS CUac1OutputTerminal::GetKinds(ULONG* kinds)
{
    if (kinds == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < m_ulTypeCount; ++i) {
        kinds[i] = m_pKinds[i];
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUac1OutputTerminal::GetJackCount(ULONG* count, ULONG typeIndex)
{
    if (count == nullptr || m_pDescriptor == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *count = 0;
    // A streaming terminal has no tables: count 0 and success for any typeIndex.
    if (!ReadsDevice()) {
        return STATUS_SUCCESS;
    }
    if (typeIndex >= m_ulTypeCount) {
        return STATUS_INVALID_PARAMETER;
    }
    *count = m_pJackCounts[typeIndex];
    return STATUS_SUCCESS;
}

NTSTATUS CUac1OutputTerminal::GetJackDescriptions(ULONG size, JackRecord* records, ULONG typeIndex)
{
    if (records == nullptr || size == 0 || m_pDescriptor == nullptr || typeIndex >= m_ulTypeCount ||
        !ReadsDevice() || m_pJackCounts[typeIndex] == 0 ||
        size < m_pJackCounts[typeIndex] * sizeof(JackRecord)) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG jacks = m_pJackCounts[typeIndex];
    // Only the type the device is switched to has live presence; the device reports the jacks of
    // that type alone.
    if (m_pKinds[typeIndex] == m_ulCurrentKind) {
        return ReportPresence(m_ppJacks[typeIndex], jacks, records);
    }
    // The jacks of a type the device is not switched to: what "SetJackConnect" says of them.
    IUsbDevice* usb = nullptr;
    IAudioHal* hal = nullptr;
    NTSTATUS status = QueryDevice(&usb, &hal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Any non-zero value marks every jack of the type connected; 0 or no value marks them all
    // unplugged.
    const ULONG connected = ReadSetting(hal->GetDeviceObject(), u"SetJackConnect") != 0 ? 1 : 0;
    RtlCopyMemory(records, m_ppJacks[typeIndex], jacks * sizeof(JackRecord));
    for (ULONG i = 0; i < jacks; ++i) {
        records[i].IsConnected = connected;
    }
    hal->Release();
    usb->Release();
    return status;
}

void CUac1OutputTerminal::SelectType(IUsbDevice* usb, USHORT code)
{
    // Little-endian: code 0x0302 goes out as 0x02, 0x03.
    UCHAR block[2] = {static_cast<UCHAR>(code), static_cast<UCHAR>(code >> 8)};
    // A write (no ENTITY_REQUEST_READ) of the current-type request, whose status is dropped.
    SendEntityRequest(usb, m_pDescriptor[3], m_pRequests->flags, m_pRequests->current, UAC1_VENDOR_OUTPUT_TYPE,
                      block, sizeof(block));
}

NTSTATUS CUac1OutputTerminal::ReadCurrentType(IUsbDevice* usb, USHORT* code)
{
    UCHAR block[2];
    // Same request as SelectType with the read flag, so the device answers with its current type.
    NTSTATUS status = SendEntityRequest(usb, m_pDescriptor[3], ENTITY_REQUEST_READ | m_pRequests->flags,
                                        m_pRequests->current, UAC1_VENDOR_OUTPUT_TYPE, block, sizeof(block));
    *code = static_cast<USHORT>(block[0] | block[1] << 8);
    return status;
}

void CUac1OutputTerminal::AccessStoredKind(PDEVICE_OBJECT deviceObject, ULONG operation, ULONG* kind)
{
    WCHAR name[STORED_KIND_CHARS];
    // When the name cannot be formatted nothing is read or written, so a read leaves *kind at the
    // caller's value.
    if (NT_SUCCESS(RtlStringCchPrintfW(name, STORED_KIND_CHARS, u"%s%02d", STORED_KIND_PREFIX, GetId()))) {
        RegistryAccessSettings(deviceObject, operation, kind, sizeof(*kind), name);
    }
}

NTSTATUS CUac1OutputTerminal::SetKind(ULONG endpointKind)
{
    // Held to the end, through the device request, the stored write and the node refresh.
    CKMutexLockHold hold(m_KindLock);
    // The current kind returns at once without a request, a stored write or a refresh.
    if (endpointKind == m_ulCurrentKind) {
        return STATUS_SUCCESS;
    }
    IUsbDevice* usb = nullptr;
    IAudioHal* hal = nullptr;
    NTSTATUS status = QueryDevice(&usb, &hal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG type = 0;
    // Picks the first type with the kind: for kinds {A, B, B}, asking for B selects index 1.
    while (type < m_ulTypeCount && m_pKinds[type] != endpointKind) {
        ++type;
    }
    // A kind none of the types has leaves the current kind, the device and the stored value as
    // they were.
    if (type == m_ulTypeCount) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        m_ulCurrentKind = endpointKind;
        SelectType(usb, m_pTypeCodes[type]);
        AccessStoredKind(hal->GetDeviceObject(), REGISTRY_WRITE, &m_ulCurrentKind);
        // Every output terminal node is refreshed so each reads the new kind and the new type's
        // jacks.
        RefreshNodes(NODE_KIND_OUTPUT_TERMINAL, FALSE);
    }
    hal->Release();
    usb->Release();
    return status;
}

NTSTATUS CUac1OutputTerminal::OnInterrupt(ULONG cs, ULONG channel, ULONG* nodeId)
{
    UNREFERENCED_PARAMETER(cs);
    UNREFERENCED_PARAMETER(channel);
    UNREFERENCED_PARAMETER(nodeId);
    IUsbDevice* usb = nullptr;
    IAudioHal* hal = nullptr;
    // The device and HAL are taken before the lock, which then covers the read, the comparison and
    // the refresh.
    NTSTATUS status = QueryDevice(&usb, &hal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    CKMutexLockHold hold(m_KindLock);
    USHORT code = 0;
    const NTSTATUS request = ReadCurrentType(usb, &code);
    status = request;
    // Starts TRUE, so a failed read refreshes the selector and terminal nodes as a change would,
    // and the call then succeeds if any node was refreshed.
    BOOLEAN changed = TRUE;
    if (NT_SUCCESS(request)) {
        const ULONG kind = MapOutputTerminalType(code);
        // Taken only when it differs from the current kind and TakesKind accepts it;
        // TakeReportedKind also stores it.
        changed = kind != m_ulCurrentKind && TakeReportedKind(kind, hal->GetDeviceObject());
    }
    if (changed) {
        ULONG refreshed = RefreshNodes(NODE_KIND_OUTPUT_TYPE_SELECTOR, TRUE);
        refreshed += RefreshNodes(NODE_KIND_OUTPUT_TERMINAL, FALSE);
        if (refreshed != 0) {
            status = STATUS_SUCCESS;
        }
    } else {
        // The same type with a jack plugged or pulled, or a type the terminal cannot stand for: the terminal nodes
        // read the presence again.
        RefreshNodes(NODE_KIND_OUTPUT_TERMINAL, FALSE);
    }
    hal->Release();
    usb->Release();
    return status;
}

NTSTATUS CUac1OutputTerminal::AllocateTypes(ULONG count)
{
    // All four are requested before any is checked; those that succeeded stay in the members for
    // the destructor, and m_ulTypeCount stays 0. m_pKinds is not zeroed: its callers write it.
    m_pKinds = static_cast<ULONG*>(ExAllocatePoolWithTag(NonPagedPoolNx, count * sizeof(ULONG), m_pRequests->tag));
    m_pTypeCodes =
        static_cast<USHORT*>(ExAllocatePoolWithTag(NonPagedPoolNx, count * sizeof(USHORT), m_pRequests->tag));
    m_pJackCounts =
        static_cast<ULONG*>(ExAllocatePoolWithTag(NonPagedPoolNx, count * sizeof(ULONG), m_pRequests->tag));
    m_ppJacks = static_cast<JackRecord**>(
        ExAllocatePoolWithTag(NonPagedPoolNx, count * sizeof(JackRecord*), m_pRequests->tag));
    if (m_pKinds == nullptr || m_pTypeCodes == nullptr || m_pJackCounts == nullptr || m_ppJacks == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_pTypeCodes, count * sizeof(USHORT));
    RtlZeroMemory(m_pJackCounts, count * sizeof(ULONG));
    RtlZeroMemory(m_ppJacks, count * sizeof(JackRecord*));
    m_ulTypeCount = count;
    return STATUS_SUCCESS;
}

NTSTATUS CUac1OutputTerminal::ReadJackTable(IUsbDevice* usb, ULONG typeIndex)
{
    // typeIndex must be below m_ulTypeCount; the table comes from the type the device is switched
    // to.
    return ReadJacks(usb, &m_pJackCounts[typeIndex], &m_ppJacks[typeIndex]);
}

NTSTATUS CUac1OutputTerminal::ReadOutputTypes(IUsbDevice* usb)
{
    const UCHAR terminal = m_pDescriptor[3];
    USHORT count = 0;
    UCHAR* list = nullptr;
    // The first read fetches only the list's 2-byte count word.
    NTSTATUS status = SendEntityRequest(usb, terminal, ENTITY_REQUEST_READ | m_pRequests->flags,
                                        m_pRequests->list, UAC1_VENDOR_OUTPUT_TYPE, &count, sizeof(count));
    // A failed read, or a count of 0 or 1, means a single type, the terminal's own wTerminalType,
    // and no list is read.
    if (!NT_SUCCESS(status) || count < 2) {
        count = 1;
    } else if (count > MAX_OUTPUT_TYPES) {
        return STATUS_INVALID_PARAMETER;
    } else {
        // The list is the count word and then 6-byte entries whose first two bytes are the type
        // code: count 3 reads 20 bytes with entries at offsets 2, 8 and 14.
        const ULONG bytes = 6u * count + 2;
        // Paged and freed before returning; only the decoded values go into the non-paged arrays.
        list = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, bytes, m_pRequests->tag));
        if (list == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        status = SendEntityRequest(usb, terminal, ENTITY_REQUEST_READ | m_pRequests->flags, m_pRequests->list,
                                   UAC1_VENDOR_OUTPUT_TYPE, list, bytes);
        if (!NT_SUCCESS(status)) {
            ExFreePool(list);
            return status;
        }
    }
    // A failed allocation skips the loop and is returned.
    status = AllocateTypes(count);
    for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
        const UCHAR* entry = list != nullptr ? list + 2 + 6 * i : nullptr;
        m_pTypeCodes[i] = entry != nullptr ? static_cast<USHORT>(entry[0] | entry[1] << 8) : TerminalType();
        m_pKinds[i] = Uac1OutputKind(m_pTypeCodes[i]);
        // The device reports the jacks of the type it is switched to.
        if (count > 1) {
            // After the loop the device is left on the last type; BuildNodes switches it to the
            // chosen one afterwards.
            SelectType(usb, m_pTypeCodes[i]);
        }
        // A failed table stops the loop; the list is freed and the failure returned.
        status = ReadJackTable(usb, i);
    }
    if (list != nullptr) {
        ExFreePool(list);
    }
    return status;
}

NTSTATUS CUac1OutputTerminal::InitFromDescriptor(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal)
{
    return InitEntityFromDescriptor(this, descriptor, device, hal, SUBTYPE_OUTPUT_TERMINAL, OUTPUT_TERMINAL_MIN_LENGTH);
}

NTSTATUS CUac1OutputTerminal::BeginOutputTerminal()
{
    // bSourceID, the terminal's single source.
    const ULONG source = m_pDescriptor[7];
    return BeginTerminal(SUBTYPE_OUTPUT_TERMINAL, 1, &source);
}

NTSTATUS CUac1OutputTerminal::BuildTypeNodes(IAudioHal* hal, ULONG tag, ULONG* made)
{
    *made = 0;
    // Nodes take consecutive ids from the HAL's count: with 10 nodes and 3 types, ids 10, 11 and
    // 12, and the selector 13.
    ULONG nodeId = hal->GetNodeCount();
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < m_ulTypeCount; ++i) {
        auto* node = new (NonPagedPoolNx, tag) COutputTerminalNode(nullptr, nodeId, i);
        // A terminal short of a type would start its endpoint as another kind (and without the selector over
        // its types): out of pool.
        if (node == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        status = AdoptEntityNode(hal, this, node, [&](COutputTerminalNode* n) {
            HalCapabilities capabilities = {};
            // Each node gets the render capabilities of its own type's kind.
            hal->GetCapabilities(RENDER, m_pKinds[i], &capabilities);
            return n->Init(static_cast<ITopoNode*>(this), &capabilities);
        });
        if (!NT_SUCCESS(status)) {
            return status;
        }
        ++nodeId;
        ++*made;
    }
    // A selector exists only with several types; it shares m_KindLock so its switches take the
    // same steps as SetKind and OnInterrupt.
    if (m_ulTypeCount > 1) {
        // Without its selector the endpoint would start as whichever type came last: out of pool.
        auto* selector = new (NonPagedPoolNx, tag) COutputTypeSelectorNode(nullptr, nodeId);
        if (selector == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        status = AdoptEntityNode(hal, this, selector, [&](COutputTypeSelectorNode* n) {
            n->ShareKindLock(&m_KindLock);
            return n->Init(static_cast<ITopoNode*>(this), hal->GetDeviceObject(), hal);
        });
    }
    return status;
}

BOOLEAN CUac1OutputTerminal::TakesKind(ULONG kind) const
{
    // With one type, a streaming terminal takes ENDPOINT_KIND_STREAM alone and any other takes
    // every render kind, even one its type does not map to.
    if (m_ulTypeCount == 1) {
        return TerminalType() == TERMINAL_TYPE_STREAMING ? kind == ENDPOINT_KIND_STREAM : IsRenderEndpointKind(kind);
    }
    for (ULONG i = 0; i < m_ulTypeCount; ++i) {
        if (m_pKinds[i] == kind) {
            return TRUE;
        }
    }
    return FALSE;
}

void CUac1OutputTerminal::SetCurrentKind(ULONG kind)
{
    m_ulCurrentKind = kind;
    // Keeps m_pKinds[0] equal to the current kind, so GetKinds and the node capabilities follow
    // what was taken.
    if (m_ulTypeCount == 1) {
        m_pKinds[0] = kind;
    }
}

BOOLEAN CUac1OutputTerminal::TakeReportedKind(ULONG kind, PDEVICE_OBJECT deviceObject)
{
    if (!TakesKind(kind)) {
        return FALSE;
    }
    SetCurrentKind(kind);
    // The stored value is the kind the next build tries after the device's own type under
    // "INITOTTYPEBYSEL".
    AccessStoredKind(deviceObject, REGISTRY_WRITE, &m_ulCurrentKind);
    return TRUE;
}

NTSTATUS CUac1OutputTerminal::BuildNodes(IAudioHal* hal)
{
    NTSTATUS status = BeginOutputTerminal();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const USHORT type = TerminalType();
    PDEVICE_OBJECT deviceObject = hal->GetDeviceObject();
    const ULONG defaultKind = Uac1OutputKind(type);
    ULONG stored = defaultKind;
    // stored starts at defaultKind, which it keeps when the name cannot be formatted.
    AccessStoredKind(deviceObject, REGISTRY_READ, &stored);
    const ULONG currentByDevice = ReadSetting(deviceObject, u"INITOTTYPEBYSEL");

    // The device's current type, when it answers.
    BOOLEAN answered = FALSE;
    ULONG deviceKind = defaultKind;
    IUsbDevice* usb = nullptr;
    // A streaming terminal gets one type of its own code and sends no requests; usb stays null.
    if (!ReadsDevice()) {
        status = AllocateTypes(1);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        m_pKinds[0] = defaultKind;
        m_pTypeCodes[0] = type;
    } else {
        status = QueryEntityUsbDevice(m_pHal, &usb);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        USHORT code = 0;
        // A failed read only clears answered; deviceKind is a candidate only when the device
        // answered.
        answered = NT_SUCCESS(ReadCurrentType(usb, &code));
        deviceKind = Uac1OutputKind(code);
        status = ReadOutputTypes(usb);
        if (!NT_SUCCESS(status)) {
            usb->Release();
            return status;
        }
    }

    // The device's type wins with "INITOTTYPEBYSEL", then the stored kind, then the terminal's own type. Each counts
    // only when the terminal can take it (a stored capture kind, a kind outside the table, one that none of a
    // switchable terminal's types has, anything but the stream's at the end of a capture stream, is as none
    // stored); failing all, the device stays on the type it is on, else on the first.
    const ULONG candidates[] = {answered && currentByDevice != 0 ? deviceKind : NO_KIND, stored, defaultKind,
                                answered ? deviceKind : NO_KIND};
    // The fallback when no candidate is taken. Trace: device on D, "INITOTTYPEBYSEL" 0, stored and
    // default kinds no type has, D among the types: D is chosen; had the device not answered,
    // m_pKinds[0].
    ULONG kind = m_pKinds[0];
    for (ULONG candidate : candidates) {
        if (TakesKind(candidate)) {
            kind = candidate;
            break;
        }
    }
    SetCurrentKind(kind);
    // Several types exist only after ReadOutputTypes ran, so usb is set here; it moves the device
    // off the last type read to the first type with the current kind.
    for (ULONG i = 0; m_ulTypeCount > 1 && i < m_ulTypeCount; ++i) {
        if (m_pKinds[i] == m_ulCurrentKind) {
            SelectType(usb, m_pTypeCodes[i]);
            break;
        }
    }
    // Null on the streaming path.
    if (usb != nullptr) {
        usb->Release();
    }

    ULONG made = 0;
    // Every node is allocated under the request set's pool tag.
    return BuildTypeNodes(hal, m_pRequests->tag, &made);
}
