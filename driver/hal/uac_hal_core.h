// CUacHalCore: what the generic HALs of both USB Audio Class versions share. It keeps the unit list (one entity
// per AudioControl terminal, unit and clock), finds the class's interfaces in the configuration, links each
// entity to the entities on its sources, answers the capability query per stream engine and the power changes,
// and starts and stops the status thread on the AudioControl interface's interrupt pipe. The class versions give
// the descriptor walks, the pipes their thread reads and the thread itself.
#pragma once

#include "core/audio_hal.h"
#include "core/ptr_list.h"
#include "hal/iuac_hal.h"
#include "hal/uac10_descriptors.h"

class CUsbAudioStream;
struct IUsbDevice;

class CUacHalCore : public IUacHal, public CAudioHal {
public:
    DECLARE_STD_UNKNOWN()
    // tag: the HAL's pool tag, also of its unit list and the interface copy.
    CUacHalCore(PUNKNOWN outer, USHORT idVendor, USHORT idProduct, ULONG tag);
    // Releases the stream engines, the nodes and the units; the class versions stop their thread first.
    ~CUacHalCore() override;

    // IUacHal
    NTSTATUS GetCallbackObject(PVOID* callbackObject) override;

    // IAudioHal
    NTSTATUS Init(PRESOURCELIST ResourceList, PDEVICE_OBJECT FunctionalDevice, PDEVICE_OBJECT LowerDevice,
                  PDEVICE_OBJECT PhysicalDevice) override;
    NTSTATUS GetStreamEngineCapabilities(ULONG EngineIndex, HalCapabilities* Capabilities) override;
    NTSTATUS CancelIdle() override { return STATUS_SUCCESS; }

    // IAdapterPowerManagement: D0 brings the hardware up (PrepareForD0), re-applies every node's value, tells
    // every engine and re-registers its wave subdevice, and starts the HAL; any other state stops it.
    void PowerChangeState(POWER_STATE NewState) override;

    NTSTATUS ParseControlDescriptors();
    NTSTATUS ParseStreamingDescriptors();
    // The unit list: a reference of its own per entity.
    NTSTATUS AddUnit(ITopoNode* entity);
    // The last entity with that id, borrowed.
    NTSTATUS FindUnitById(ULONG id, ITopoNode** entity);
    void ReleaseUnits();
    CPtrList* Units() { return m_pUnitList; }
    USHORT VendorId() const { return m_VendorId; }
    USHORT ProductId() const { return m_ProductId; }
    // The status thread, while one runs or ran and has not been stopped yet.
    PKTHREAD StatusThreadObject() const { return m_pStatusThread; }

    // The steps of the class versions' walks. The entity of one AudioControl descriptor, made, initialised and
    // put on the unit list.
    virtual NTSTATUS BuildEntity(UCHAR subtype, const UCHAR* descriptor) = 0;
    // The class's AudioControl walk handing every entity to BuildEntity, then LinkEntitySources.
    using ControlWalk = NTSTATUS (*)(const UCHAR* descriptor, ULONG length, uac10::IControlSink* sink);
    NTSTATUS BuildControlEntities(ControlWalk walk, PUSB_INTERFACE_DESCRIPTOR descriptor, ULONG length,
                                  BOOLEAN strictSources);
    // The terminal entity an AudioStreaming interface links to (an input terminal: render, an output terminal:
    // capture; any other entity: STATUS_INVALID_PARAMETER) and its last node, the stream terminal node.
    NTSTATUS FindStreamTerminal(ULONG terminalId, ITopoNode** terminal, ULONG* terminalNode, BOOLEAN* capture);
    // Puts a new engine on the engine list and walks its signal path; the caller's reference is dropped on every
    // path, so *engine (the list's, borrowed) is set once the list holds it.
    NTSTATUS AddEngineWithPath(CUsbAudioStream* stream, ULONG terminalNode, CUsbAudioStream** engine);
    // The end of an engine's interface: its topology completed, its scratch buffers allocated. An engine left
    // without a format is taken off the engine list instead (with a debug message), and the walk goes on.
    NTSTATUS FinishStreamEngine(CUsbAudioStream* engine, UCHAR interfaceNumber, BOOLEAN mixersAsTerminals);

protected:
    // Takes an entity (NULL: STATUS_INSUFFICIENT_RESOURCES) with a builder's reference, runs init(entity) and
    // puts the entity on the unit list; the builder's reference is dropped on every path.
    template <class TEntity, class TInit>
    NTSTATUS AdoptUnit(TEntity* entity, TInit init)
    {
        if (entity == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        entity->NonDelegatingAddRef();
        NTSTATUS status = init(entity);
        if (NT_SUCCESS(status)) {
            status = AddUnit(static_cast<ITopoNode*>(entity));
        }
        entity->NonDelegatingRelease();
        return status;
    }
    // A stream engine just made (NULL: STATUS_INSUFFICIENT_RESOURCES), initialised for this HAL: *stream holds
    // it with the caller's reference, or NULL after a failure, which releases it.
    NTSTATUS InitStreamEngine(CUsbAudioStream* made, BOOLEAN capture, CUsbAudioStream** stream);
    // After the AudioControl walk: every entity with 1 to 9 sources gets the output nodes of the entities on
    // them as its input. A source that names no entity is left out, or, with strictSources, fails the parse.
    NTSTATUS LinkEntitySources(BOOLEAN strictSources);
    // The device's configuration and the offset of its first audio interface of the subclass (-1: none).
    NTSTATUS FindAudioInterface(UCHAR subClass, PUSB_CONFIGURATION_DESCRIPTOR* configuration, LONG* offset);
    // Hardware set-up before the node values are applied again on the way to D0; nothing by default.
    virtual void PrepareForD0() {}

    // Selects the AudioControl interface again and, when ChooseStatusPipes finds the pipes the class reads,
    // runs StatusThread at the priority. Nothing happens while a thread runs. A thread that cannot be created
    // leaves the HAL as without a pipe and returns the failure.
    NTSTATUS StartStatusThread(KPRIORITY priority);
    // Sets the stop event, waits for the thread and frees the interface copy; nothing without a thread.
    void StopStatusThread();
    // Sets m_InterruptPipeIndex (and, where the class reads one, m_BulkPipeIndex); FALSE when there is none.
    virtual BOOLEAN ChooseStatusPipes(PUSBD_INTERFACE_INFORMATION info) = 0;
    // The thread's body: it ends by setting m_ThreadExitEvent and terminating.
    virtual void StatusThread() = 0;
    static void StatusThreadEntry(PVOID hal);
    // Publishes a node change on the HAL's callback object.
    void NotifyNodeChange(ULONG nodeId);

    ULONG m_Tag;
    UCHAR m_AcInterfaceNumber;
    UCHAR m_InterruptPipeIndex;
    UCHAR m_BulkPipeIndex;  // a bulk IN pipe of the AudioControl interface (2.0), 0xFF: none
    PUSBD_INTERFACE_INFORMATION m_pAcInterfaceInfo;
    PKTHREAD m_pStatusThread;
    KEVENT m_StopEvent;
    KEVENT m_ThreadExitEvent;
    USHORT m_VendorId;
    USHORT m_ProductId;
    CPtrList* m_pUnitList;
};
