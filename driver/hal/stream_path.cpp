/*
 * Fills each stream engine's list of topology units by breadth-first walks over the HAL's node
 * graph, using a small fixed ring of node ids that QueueSources fills with each node's upstream
 * sources. For capture the walk starts at the stream terminal. For render it starts at each output
 * terminal with a nonzero terminal kind from which Reaches finds the stream terminal upstream.
 * CompleteStreamTopology then adds nodes the HAL creates itself: a soft mute node on a two-unit
 * path and, before Vista, a selector on capture paths, each new node taking the HAL's current node
 * count as its id. LinkOutputTypeSelectors separately registers the listening nodes found upstream
 * of each output-type selector.
 */
#include "hal/stream_path.h"

#include "function/node_interfaces.h"
#include "function/node_kinds.h"
#include "function/soft_mute_node.h"
#include "function/topo_selector_node.h"
#include "function/uac_entity.h"

namespace {

// The breadth-first queue of the walks.
class CIdRing {
public:
    // Put always leaves one slot unused, so equal positions can only mean empty and never full.
    bool Empty() const { return m_read == m_write; }
    ULONG Take()
    {
        // Precondition: not Empty; the read position wraps modulo STREAM_PATH_RING (20).
        const ULONG id = m_ids[m_read];
        m_read = (m_read + 1) % STREAM_PATH_RING;
        return id;
    }
    // All or nothing: STATUS_INSUFFICIENT_RESOURCES when the ids do not fit among the free places.
    NTSTATUS Put(const ULONG* ids, ULONG count)
    {
        // Ids now waiting, wrap-safe: with m_write 2 and m_read 18, (2 + 20 - 18) % 20 = 4 are
        // waiting, so up to 15 more fit under the limit of 19.
        const ULONG waiting = (m_write + STREAM_PATH_RING - m_read) % STREAM_PATH_RING;
        if (waiting + count > STREAM_PATH_RING - 1) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        for (ULONG i = 0; i < count; ++i) {
            m_ids[m_write] = ids[i];
            m_write = (m_write + 1) % STREAM_PATH_RING;
        }
        return STATUS_SUCCESS;
    }

private:
    ULONG m_ids[STREAM_PATH_RING] = {};
    ULONG m_read = 0;
    ULONG m_write = 0;
};

// Queues a node's sources; a node with more sources than the walk reads is refused.
NTSTATUS QueueSources(ITopoNode* node, CIdRing* ring)
{
    // The node is refused rather than cut short, because ids only has room for
    // STREAM_PATH_MAX_SOURCES (12) entries.
    if (node->GetSourceCount() > STREAM_PATH_MAX_SOURCES) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG ids[STREAM_PATH_MAX_SOURCES];
    // count goes in as the room in ids; whatever value GetSources leaves in it is the number
    // handed to Put.
    ULONG count = STREAM_PATH_MAX_SOURCES;
    NTSTATUS status = node->GetSources(&count, ids);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // When the ring cannot take all the sources, STATUS_INSUFFICIENT_RESOURCES ends the caller's
    // walk.
    return ring->Put(ids, count);
}

// Whether the search upstream from start meets the stream terminal. Each node is looked through once, so a
// graph with a cycle ends.
NTSTATUS Reaches(CAudioHal* hal, ULONG start, ULONG streamTerminal, bool* reached)
{
    *reached = false;
    // The search starts from start alone; any failure in the loop, such as an unknown id or a full
    // ring, ends it and is returned with *reached still false.
    CIdRing ring;
    NTSTATUS status = ring.Put(&start, 1);
    // Up to 80 ids are remembered; once seen is full, further ids are still looked through but no
    // longer recorded.
    ULONG seen[STREAM_PATH_RING * 4];
    ULONG seenCount = 0;
    while (NT_SUCCESS(status) && !ring.Empty()) {
        const ULONG id = ring.Take();
        // The match is tested before the seen check, so meeting the stream terminal ends the
        // search at once.
        if (id == streamTerminal) {
            *reached = true;
            return STATUS_SUCCESS;
        }
        bool again = false;
        for (ULONG i = 0; i < seenCount; ++i) {
            again = again || seen[i] == id;
        }
        if (again) {
            continue;
        }
        if (seenCount < ARRAYSIZE(seen)) {
            seen[seenCount++] = id;
        }
        ITopoNode* node = nullptr;
        status = hal->FindNodeById(id, &node);
        if (NT_SUCCESS(status)) {
            status = QueueSources(node, &ring);
        }
    }
    return status;
}

// The output terminal entity whose output is the engine's first unit gets the new node as its one input.
void FeedFirstUnit(CPtrList* units, CUsbAudioStream* engine, ULONG sourceId)
{
    // Nothing changes when there is no entity list or the engine has no first unit.
    ITopoNode* first = nullptr;
    if (units == nullptr || !NT_SUCCESS(engine->GetUnit(0, &first))) {
        return;
    }
    for (LONG i = 0; i < units->GetCount(); ++i) {
        PVOID data = nullptr;
        ULONG last = 0;
        if (!units->GetAt(i, &data)) {
            continue;
        }
        // Each list entry is taken as an ITopoNode pointer to a CUacEntity; entries that GetAt
        // cannot read are skipped.
        auto* entity = static_cast<CUacEntity*>(static_cast<ITopoNode*>(data));
        if (NT_SUCCESS(entity->GetLastNodeId(&last)) && last == first->GetId()) {
            // Only the first matching entity is rewired: its inputs become this one id.
            entity->SetInputSources(1, &sourceId);
            return;
        }
    }
}

NTSTATUS AddSelectorNode(CAudioHal* hal, CUsbAudioStream* engine, ULONG id, ULONG inputCount, const ULONG* inputs,
                         ULONG tag)
{
    // The node gets id as its id and inputs as its sources, then goes into the HAL's node list and
    // the engine's units, in that order; the first failure skips the later steps.
    auto* selector = new (NonPagedPoolNx, tag) CTopoSelectorNode(nullptr, id);
    if (selector == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    selector->NonDelegatingAddRef();
    ITopoNode* node = static_cast<ITopoNode*>(selector);
    NTSTATUS status = node->SetSources(inputCount, inputs);
    if (NT_SUCCESS(status)) {
        status = hal->AddNode(node);
    }
    if (NT_SUCCESS(status)) {
        status = engine->AddUnit(node);
    }
    // The creator's reference is dropped on every path, so the node lives on only through the
    // references that AddNode or AddUnit keep.
    selector->NonDelegatingRelease();
    return status;
}

NTSTATUS AddSoftMuteNode(CAudioHal* hal, CUsbAudioStream* engine, ULONG id, ULONG sourceId, ULONG tag)
{
    auto* mute = new (NonPagedPoolNx, tag) CSoftMuteNode(nullptr, id);
    if (mute == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    mute->NonDelegatingAddRef();
    // The cast goes through CTopoSwitchNode to pick which ITopoNode base the HAL and the engine
    // receive.
    ITopoNode* node = static_cast<ITopoNode*>(static_cast<CTopoSwitchNode*>(mute));
    NTSTATUS status = mute->Init(sourceId, 1);
    if (NT_SUCCESS(status)) {
        status = hal->AddNode(node);
    }
    // Counted before AddUnit, so the comparison after it shows whether AddUnit already listed the
    // node as a DSP unit.
    const ULONG dspUnits = engine->GetDspUnitCount();
    if (NT_SUCCESS(status)) {
        status = engine->AddUnit(node);
    }
    // The engine lists a processing node as a DSP unit as it takes it; it must not run twice.
    if (NT_SUCCESS(status) && engine->GetDspUnitCount() == dspUnits) {
        status = engine->AddDspUnit(static_cast<IStreamProcessingNode*>(mute));
    }
    mute->NonDelegatingRelease();
    return status;
}

// TRUE when the running system does not report the Vista DDI version as available.
bool BeforeVista() { return !RtlIsNtDdiVersionAvailable(NTDDI_VISTA); }

NTSTATUS CompleteTwoUnitStream(CAudioHal* hal, CPtrList* units, CUsbAudioStream* engine, ULONG tag)
{
    ULONG sourceId = 0;
    bool found = false;
    // Only the first two units are examined; the first input terminal among them becomes the
    // mute's source.
    for (ULONG i = 0; i < 2 && !found; ++i) {
        ITopoNode* unit = nullptr;
        if (NT_SUCCESS(engine->GetUnit(i, &unit)) && unit->GetKind() == NODE_KIND_INPUT_TERMINAL) {
            sourceId = unit->GetId();
            found = true;
        }
    }
    // A two-unit path without an input terminal gets no added node, and this counts as success.
    if (!found) {
        return STATUS_SUCCESS;
    }
    // New ids follow on from the node count: a HAL holding 7 nodes gives the mute id 7 and, on
    // capture before Vista, the selector id 8.
    const ULONG muteId = hal->GetNodeCount();
    NTSTATUS status = AddSoftMuteNode(hal, engine, muteId, sourceId, tag);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG newest = muteId;
    // On capture before Vista a selector is fed by the mute, and the selector becomes the node the
    // entity takes as input.
    if (engine->IsCapture() && BeforeVista()) {
        newest = muteId + 1;
        status = AddSelectorNode(hal, engine, newest, 1, &muteId, tag);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    FeedFirstUnit(units, engine, newest);
    return status;
}

}  // namespace

// Breadth-first from startNodeId; an id already among the engine's units is skipped, which also
// ends revisits. A mixer is added but its sources are not followed, so a path stops there. Units
// added before a failure stay in the engine.
NTSTATUS AddPathUnits(CAudioHal* hal, CUsbAudioStream* engine, ULONG startNodeId)
{
    CIdRing ring;
    NTSTATUS status = ring.Put(&startNodeId, 1);
    while (NT_SUCCESS(status) && !ring.Empty()) {
        const ULONG id = ring.Take();
        ITopoNode* present = nullptr;
        if (NT_SUCCESS(engine->FindUnit(id, &present))) {
            continue;
        }
        ITopoNode* node = nullptr;
        status = hal->FindNodeById(id, &node);
        if (NT_SUCCESS(status)) {
            status = engine->AddUnit(node);
        }
        // Nodes without sources end a branch.
        if (NT_SUCCESS(status) && node->GetSourceCount() != 0 && node->GetKind() != NODE_KIND_MIXER) {
            status = QueueSources(node, &ring);
        }
    }
    return status;
}

// Capture walks straight from the stream terminal. Render first collects, in node order, the
// output terminals whose ITerminalNode kind is nonzero, then adds the path of each one that
// reaches the stream terminal.
NTSTATUS FindStreamPath(CAudioHal* hal, CUsbAudioStream* engine, ULONG streamTerminalNodeId)
{
    if (engine->IsCapture()) {
        return AddPathUnits(hal, engine, streamTerminalNodeId);
    }
    ULONG starts[STREAM_PATH_MAX_STARTS];
    ULONG startCount = 0;
    // Collection stops at STREAM_PATH_MAX_STARTS (10) terminals, and any later ones are never
    // tried. A failing GetNode ends the whole call with its status.
    for (ULONG i = 0; i < hal->GetNodeCount() && startCount < STREAM_PATH_MAX_STARTS; ++i) {
        ITopoNode* node = nullptr;
        NTSTATUS status = hal->GetNode(i, &node);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (node->GetKind() != NODE_KIND_OUTPUT_TERMINAL) {
            continue;
        }
        ITerminalNode* terminal = nullptr;
        // Output-terminal nodes without the ITerminalNode interface are not starts.
        if (!NT_SUCCESS(node->QueryInterface(IID_ITerminalNode, reinterpret_cast<PVOID*>(&terminal)))) {
            continue;
        }
        ULONG kind = 0;
        // A kind of 0, or a GetKind failure, keeps the terminal out of the starts.
        const bool outside = NT_SUCCESS(terminal->GetKind(&kind)) && kind != 0;
        terminal->Release();
        if (outside) {
            starts[startCount++] = node->GetId();
        }
    }
    // One start that reaches the stream is enough: a later start that does not reach it takes nothing away.
    bool anyReached = false;
    for (ULONG i = 0; i < startCount; ++i) {
        bool reached = false;
        // The search's status is not used: a failed search leaves reached false and that start is
        // passed over.
        Reaches(hal, starts[i], streamTerminalNodeId, &reached);
        if (!reached) {
            continue;
        }
        // The engine's units become the union of every reaching path; units shared by several
        // paths are added once, since AddPathUnits skips ids already present.
        const NTSTATUS status = AddPathUnits(hal, engine, starts[i]);
        if (!NT_SUCCESS(status)) {
            // A path that could not be held for want of pool says so; any other failure is the graph's.
            return status == STATUS_INSUFFICIENT_RESOURCES ? status : STATUS_INVALID_PARAMETER;
        }
        anyReached = true;
    }
    // The engine gets no units from a render stream that no outside output terminal reaches.
    if (!anyReached) {
        return STATUS_INVALID_PARAMETER;
    }
    // A path that runs through a mixer stops there, and the stream's own terminal may be among the mixer's
    // inputs; the wave filter's bridge pin connects to that terminal, so the engine lists it all the same.
    ITopoNode* present = nullptr;
    if (NT_SUCCESS(engine->FindUnit(streamTerminalNodeId, &present))) {
        return STATUS_SUCCESS;
    }
    ITopoNode* terminal = nullptr;
    NTSTATUS status = hal->FindNodeById(streamTerminalNodeId, &terminal);
    if (NT_SUCCESS(status)) {
        status = engine->AddUnit(terminal);
    }
    return status;
}

// Two-unit engines of either direction get the soft mute (and, on capture before Vista, the
// selector). Render engines with any other unit count are left unchanged.
NTSTATUS CompleteStreamTopology(CAudioHal* hal, CPtrList* entities, CUsbAudioStream* engine, ULONG tag,
                                BOOLEAN mixersAsTerminals)
{
    CPtrList* units = entities;
    const ULONG unitCount = engine->GetUnitCount();
    if (unitCount == 2) {
        return CompleteTwoUnitStream(hal, units, engine, tag);
    }
    if (!engine->IsCapture()) {
        return STATUS_SUCCESS;
    }
    ULONG terminals = 0;
    bool selector = false;
    ITopoNode* output = nullptr;
    // This loop only runs when mixersAsTerminals is set; mixer units that do not expose IMixerNode
    // are left unchanged.
    for (ULONG i = 0; mixersAsTerminals && i < unitCount; ++i) {
        ITopoNode* unit = nullptr;
        IMixerNode* mixer = nullptr;
        if (NT_SUCCESS(engine->GetUnit(i, &unit)) && unit->GetKind() == NODE_KIND_MIXER &&
            NT_SUCCESS(unit->QueryInterface(IID_IMixerNode, reinterpret_cast<PVOID*>(&mixer)))) {
            mixer->SetTerminalMode(TRUE);
            mixer->Release();
        }
    }
    // Counts input and output terminals, keeps the first output terminal and notes whether any
    // selector exists.
    for (ULONG i = 0; i < unitCount; ++i) {
        ITopoNode* unit = nullptr;
        if (!NT_SUCCESS(engine->GetUnit(i, &unit))) {
            continue;
        }
        const ULONG kind = unit->GetKind();
        if (kind == NODE_KIND_INPUT_TERMINAL || kind == NODE_KIND_OUTPUT_TERMINAL) {
            ++terminals;
        }
        if (kind == NODE_KIND_OUTPUT_TERMINAL && output == nullptr) {
            output = unit;
        }
        selector = selector || kind == NODE_KIND_SELECTOR;
    }
    // A selector is added only to a capture path before Vista that has none, exactly two terminals
    // and an output terminal.
    if (selector || terminals != 2 || output == nullptr || !BeforeVista()) {
        return STATUS_SUCCESS;
    }
    ULONG source = 0;
    ULONG count = 1;
    // The output terminal must have exactly one source; its id becomes the new selector's only
    // input.
    if (output->GetSourceCount() != 1 || !NT_SUCCESS(output->GetSources(&count, &source))) {
        return STATUS_SUCCESS;
    }
    // The new selector takes the node count as its id and is then given as input to the entity
    // whose output is the engine's first unit.
    const ULONG id = hal->GetNodeCount();
    NTSTATUS status = AddSelectorNode(hal, engine, id, 1, &source, tag);
    if (NT_SUCCESS(status)) {
        FeedFirstUnit(units, engine, id);
    }
    return status;
}

// Each output-type selector with exactly one source is linked to the listening nodes up its
// single-source chain. Each node on the chain that exposes IOutputTypeListener is told the
// selector's current kind and then registered. The climb stops at the first node with other than
// one source, and that node is not registered.
void LinkOutputTypeSelectors(CAudioHal* hal)
{
    for (ULONG i = 0; i < hal->GetNodeCount(); ++i) {
        ITopoNode* node = nullptr;
        if (!NT_SUCCESS(hal->GetNode(i, &node)) || node->GetKind() != NODE_KIND_OUTPUT_TYPE_SELECTOR) {
            continue;
        }
        ULONG source = 0;
        ULONG count = 1;
        if (node->GetSourceCount() != 1 || !NT_SUCCESS(node->GetSources(&count, &source))) {
            continue;
        }
        IOutputTypeSelector* selector = nullptr;
        if (!NT_SUCCESS(node->QueryInterface(IID_IOutputTypeSelector, reinterpret_cast<PVOID*>(&selector)))) {
            continue;
        }
        ULONG kind = 0;
        // The status is not checked; on failure kind stays 0 and listeners are told 0.
        selector->GetKind(&kind);
        // Up the single-source chain; bounded by the node count so a cycle ends.
        for (ULONG step = 0; step < hal->GetNodeCount(); ++step) {
            ITopoNode* upstream = nullptr;
            if (!NT_SUCCESS(hal->FindNodeById(source, &upstream)) || upstream->GetSourceCount() != 1) {
                break;
            }
            IOutputTypeListener* listener = nullptr;
            if (NT_SUCCESS(upstream->QueryInterface(IID_IOutputTypeListener, reinterpret_cast<PVOID*>(&listener)))) {
                // A listener learns the current kind before it is registered, so its starting
                // state matches the selector's.
                listener->OnOutputTypeChanged(kind, nullptr);
                selector->AddListener(listener);
                listener->Release();
            }
            // count is reset to 1 on each step because GetSources may change it.
            count = 1;
            if (!NT_SUCCESS(upstream->GetSources(&count, &source))) {
                break;
            }
        }
        selector->Release();
    }
}
