// The simulated bus's isochronous schedule, its bus thread and its completion executors.
#include "usb/iso_scheduler.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/object.h"
#include "platform/sync.h"
#include "usb/frame_clock.h"

namespace sim {

namespace {

constexpr USBD_STATUS USBD_STATUS_BAD_START_FRAME_VALUE = USBD_STATUS_VALUE(0xC0000A00);
constexpr USBD_STATUS USBD_STATUS_ISOCH_REQUEST_FAILED_VALUE = USBD_STATUS_VALUE(0xC0006000);
constexpr USBD_STATUS USBD_STATUS_ISO_NOT_ACCESSED_LATE_VALUE = USBD_STATUS_VALUE(0xC0040000);
constexpr UCHAR SET_CUR = 0x01;
constexpr UCHAR GET_CUR = 0x81;
constexpr USHORT SAMPLING_FREQ_CONTROL = 0x0100;
constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kCsEndpoint = 0x25;
constexpr uint8_t kEpGeneral = 1;
constexpr uint8_t kFormatType = 2;
constexpr uint8_t kFormatTypeI = 1;
constexpr uint8_t kAudioClass = 1;
constexpr uint8_t kAudioControl = 1;
constexpr uint8_t kAudioStreaming = 2;
constexpr uint8_t kHeader = 1;
constexpr uint8_t kAsGeneral = 1;
constexpr uint8_t kInputTerminal = 2;
constexpr uint8_t kOutputTerminal = 3;
constexpr uint8_t kClockSource = 0x0A;
constexpr uint8_t kClockSelector = 0x0B;
constexpr uint8_t kClockMultiplier = 0x0C;
constexpr UCHAR kSyncAsynchronous = 1;
constexpr UCHAR kUsageFeedback = 1;
constexpr uint16_t kValidAlternateSettings = 0x0200;

// A 64-bit mix (splitmix64's finaliser): the plan's draw for one packet, the same on every run.
uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The URB travels in Argument1 of the current stack location; Submit fails a transfer whose URB is
// null before anything reads it.
PURB UrbOf(PIRP irp) { return static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1); }

// The bytes of packet k: up to the next packet's offset, the last one up to the end of the buffer.
ULONG PacketSlot(const _URB_ISOCH_TRANSFER& t, ULONG k)
{
    // With offsets 0, 192 and 384 in a 576-byte buffer, each slot is 192 bytes. An offset at or
    // past the next one gives 0 instead of an unsigned wrap.
    ULONG end = k + 1 < t.NumberOfPackets ? t.IsoPacket[k + 1].Offset : t.TransferBufferLength;
    return end > t.IsoPacket[k].Offset ? end - t.IsoPacket[k].Offset : 0;
}

}  // namespace

IsoScheduler::IsoScheduler(UsbDevice& device) : m_device(device)
{
    // The events are initialised before each thread starts, because each thread waits on its event
    // at once.
    m_device.SetStreamingModel(this);
    KeInitializeEvent(&m_wake, SynchronizationEvent, FALSE);
    KeInitializeEvent(&m_stop, NotificationEvent, FALSE);
    for (Executor& e : m_executors) {
        e.owner = this;
        KeInitializeEvent(&e.ready, SynchronizationEvent, FALSE);
        e.thread = StartThread(ExecutorEntry, &e);
    }
    m_thread = StartThread(ThreadEntry, this);
}

IsoScheduler::~IsoScheduler()
{
    m_device.SetStreamingModel(nullptr);
    // m_stop is a notification event, so it stays signalled. The bus thread leaves its loop on the
    // next wait and fails everything still pending with DEVICE_GONE before it returns.
    KeSetEvent(&m_stop, IO_NO_INCREMENT, FALSE);
    if (m_thread != nullptr) {
        KeWaitForSingleObject(m_thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(m_thread);
    }
    // The bus thread handed its last transfers over; each executor completes what it holds, then ends.
    for (Executor& e : m_executors) {
        {
            // stopping is set under the lock so the executor reads it together with its queue. It
            // completes the final batch the bus thread handed over, then returns.
            platform::MachineLockGuard g(m_lock);
            e.stopping = true;
        }
        KeSetEvent(&e.ready, IO_NO_INCREMENT, FALSE);
        if (e.thread != nullptr) {
            KeWaitForSingleObject(e.thread, Executive, KernelMode, FALSE, nullptr);
            ObDereferenceObject(e.thread);
        }
    }
}

// Returns a referenced thread object, or null when creation or referencing fails. The handle is
// closed at once because callers wait on the object and dereference it.
PKTHREAD IsoScheduler::StartThread(PKSTART_ROUTINE routine, PVOID context)
{
    HANDLE handle = nullptr;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    PVOID thread = nullptr;
    if (NT_SUCCESS(PsCreateSystemThread(&handle, 0, &attributes, nullptr, nullptr, routine, context))) {
        if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &thread, nullptr))) {
            thread = nullptr;
        }
        ZwClose(handle);
    }
    return static_cast<PKTHREAD>(thread);
}

void IsoScheduler::ThreadEntry(PVOID context) { static_cast<IsoScheduler*>(context)->Run(); }

void IsoScheduler::ExecutorEntry(PVOID context)
{
    auto* e = static_cast<Executor*>(context);
    e->owner->RunExecutor(*e);
}

void IsoScheduler::Wake() { KeSetEvent(&m_wake, IO_NO_INCREMENT, FALSE); }

// Each pass waits until the earliest pending due time or planned stall. It waits without a timeout
// when neither exists. A due time 3 ms ahead gives a relative timeout of -30000.
void IsoScheduler::Run()
{
    PVOID objects[2] = {&m_stop, &m_wake};
    KWAIT_BLOCK blocks[2];
    for (;;) {
        LARGE_INTEGER timeout{};
        PLARGE_INTEGER wait = nullptr;
        {
            platform::MachineLockGuard g(m_lock);
            m_waitsUntil = INT64_MAX;
            int64_t due = NextStallLocked();
            for (const Pending& p : m_pending) {
                due = std::min(due, p.due);
            }
            if (due != INT64_MAX) {
                int64_t now = static_cast<int64_t>(KeQueryInterruptTime());
                timeout.QuadPart = -std::max<int64_t>(due - now, 0);
                wait = &timeout;
                // Published so Submit can tell whether a new transfer falls due before the thread
                // would wake anyway.
                m_waitsUntil = due;
            }
        }
        NTSTATUS status = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, wait, blocks);
        // m_stop is first in the array, so when both events are signalled the stop is seen first.
        if (status == STATUS_WAIT_0) {
            break;
        }
        // A wake and a timeout both lead here. TakeDue also fires any planned stalls whose time
        // has passed.
        std::vector<Pending> due = TakeDue(false);
        Deliver(due, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    }
    // Everything still pending, due or not, is taken; Finish's forced status overrides each
    // transfer's own status.
    std::vector<Pending> left = TakeDue(true);
    Deliver(left, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
}

// The bus finishes transfers in the order they fell due, so what crossed the wire never depends on which
// processor completes them; the completions themselves alternate between the executors.
void IsoScheduler::Deliver(std::vector<Pending>& due, NTSTATUS forced, USBD_STATUS forcedUsbd)
{
    if (due.empty()) {
        return;
    }
    bool handed[COMPLETION_EXECUTORS] = {};
    for (Pending& p : due) {
        // Finish runs on the bus thread in due order, so URB contents and recorded packets never
        // depend on which executor completes the IRP.
        Finish(p, forced, forcedUsbd);
        // m_nextExecutor is touched only by the bus thread and keeps counting across calls, so the
        // rotation continues from one batch to the next.
        const unsigned index = m_nextExecutor++ % COMPLETION_EXECUTORS;
        {
            platform::MachineLockGuard g(m_lock);
            m_executors[index].queue.push_back(p.irp);
        }
        handed[index] = true;
    }
    // Each executor is signalled once per batch, after all its IRPs are queued; a synchronization
    // event stays set if the executor is busy, so no batch is missed.
    for (unsigned i = 0; i < COMPLETION_EXECUTORS; ++i) {
        if (handed[i]) {
            KeSetEvent(&m_executors[i].ready, IO_NO_INCREMENT, FALSE);
        }
    }
}

void IsoScheduler::RunExecutor(Executor& executor)
{
    for (;;) {
        KeWaitForSingleObject(&executor.ready, Executive, KernelMode, FALSE, nullptr);
        std::vector<PIRP> irps;
        bool stopping;
        {
            platform::MachineLockGuard g(m_lock);
            // Swapping takes the whole queue at once. IRPs queued after this wait for the next
            // signal, which the event keeps until the next wait.
            irps.swap(executor.queue);
            stopping = executor.stopping;
        }
        KIRQL old;
        // IRPs are completed at DISPATCH_LEVEL, so their completion routines run at the IRQL of a
        // bus driver's completion path.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        for (PIRP irp : irps) {
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
        KeLowerIrql(old);
        // stopping was read in the same locked step as the queue, so the batch that came with it
        // is completed before the thread returns.
        if (stopping) {
            return;
        }
    }
}

std::vector<IsoScheduler::Pending> IsoScheduler::TakeDue(bool everything)
{
    std::vector<Pending> due;
    platform::MachineLockGuard g(m_lock);
    int64_t now = static_cast<int64_t>(KeQueryInterruptTime());
    if (!everything) {
        // Planned stalls fire before due transfers are gathered, so a transfer taken on a
        // just-halted endpoint completes with STALL_PID.
        StallsDueLocked(now);
    }
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (everything || it->due <= now) {
            due.push_back(*it);
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
    // A stable sort keeps submission order among equal due times, such as several failures stamped
    // at the same instant.
    std::stable_sort(due.begin(), due.end(), [](const Pending& a, const Pending& b) { return a.due < b.due; });
    for (Pending& p : due) {
        // A request whose cancel routine was called is finished here as cancelled: the routine did not find it.
        if (IoSetCancelRoutine(p.irp, nullptr) == nullptr) {
            p.failStatus = STATUS_CANCELLED;
            p.failUsbd = USBD_STATUS_CANCELED;
        }
        auto ep = m_endpoints.find(p.endpoint);
        // The count drops when a transfer leaves the schedule, failed or not. The > 0 test keeps
        // it from going below zero for transfers refused before they were counted, such as those
        // submitted while the device was gone.
        if (ep != m_endpoints.end() && ep->second.inFlight > 0) {
            --ep->second.inFlight;
        }
    }
    return due;
}

NTSTATUS IsoScheduler::Submit(PIRP irp)
{
    PURB urb = UrbOf(irp);
    // Every path returns STATUS_PENDING, rejected transfers included; all of them are completed
    // later by an executor.
    IoMarkIrpPending(irp);
    // Lets the static CancelRoutine find this scheduler from the IRP alone.
    irp->Tail.Overlay.DriverContext[1] = this;
    ULONG now = FrameClock::Current();
    Pending p{irp, 0, 0, 0, now, -1, -1, 0, 0, STATUS_SUCCESS, USBD_STATUS_SUCCESS};
    // The device model is asked before the schedule's lock is taken: the model holds its own lock while it hands
    // an endpoint request (a rate change) to the schedule, so the two locks are only ever taken in that order.
    uint8_t interfaceNumber = 0;
    uint8_t alternate = 0;
    const int address = urb != nullptr ? m_device.EndpointOfPipe(urb->UrbIsochronousTransfer.PipeHandle,
                                                                 &interfaceNumber, &alternate)
                                       : -1;
    if (address >= 0) {
        p.interfaceNumber = interfaceNumber;
        p.alternate = alternate;
    }
    bool wake = false;
    {
        platform::MachineLockGuard g(m_lock);
        // The checks run in order: a malformed URB first, then an unknown pipe, then a
        // disconnected device. Only the first failure found is kept.
        if (urb == nullptr || urb->UrbHeader.Function != URB_FUNCTION_ISOCH_TRANSFER ||
            urb->UrbIsochronousTransfer.NumberOfPackets == 0) {
            p.failStatus = STATUS_INVALID_PARAMETER;
            p.failUsbd = USBD_STATUS_INVALID_PARAMETER;
        } else if (address < 0) {
            p.failStatus = STATUS_INVALID_PARAMETER;
            p.failUsbd = USBD_STATUS_INVALID_PIPE_HANDLE;
        } else if (m_gone) {
            p.failStatus = STATUS_DEVICE_NOT_CONNECTED;
            p.failUsbd = USBD_STATUS_DEVICE_GONE;
        }
        if (p.failStatus != STATUS_SUCCESS) {
            if (address >= 0) {
                p.endpoint = static_cast<UCHAR>(address);
            }
            // A rejected transfer is due now, so the bus thread completes it on its next pass.
            p.due = static_cast<int64_t>(KeQueryInterruptTime());
        } else {
            auto& t = urb->UrbIsochronousTransfer;
            p.endpoint = static_cast<UCHAR>(address);
            // The endpoint's state is created on first use.
            Endpoint& ep = m_endpoints[p.endpoint];
            const Geometry geometry = DescribeEndpoint(p.endpoint, p.interfaceNumber, p.alternate);
            ULONG perFrame = FrameClock::PacketsPerFrame(m_device.HighSpeed(), geometry.interval);
            bool asap = (t.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) != 0;
            if (asap) {
                // ASAP continues the previous transfer when its next frame is still ahead;
                // otherwise it starts at the next frame. If the last transfer ended before frame
                // 110 and frame 105 is running, it starts at 110. If frame 112 is running, it
                // starts at 113.
                bool follows = ep.scheduled && static_cast<int32_t>(ep.nextFrame - now) > 0;
                p.startFrame = follows ? ep.nextFrame : now + 1;
            } else {
                p.startFrame = t.StartFrame;
            }
            // Rounds up. At high speed with bInterval 1, 24 packets span 3 frames. The check below
            // requires a whole number of frames for an accepted transfer.
            p.frames = (t.NumberOfPackets + perFrame - 1) / perFrame;
            p.ordinal = ++ep.submitted;
            const bool in = (t.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
            bool tooLong = false;
            // Only OUT slots are held to maxPacket. Move caps what the device writes into an IN
            // slot, so an IN slot may be larger.
            for (ULONG k = 0; !in && k < t.NumberOfPackets; ++k) {
                tooLong = tooLong || PacketSlot(t, k) > geometry.maxPacket;
            }
            // A transfer on a pipe that still has one in flight continues it frame for frame.
            const bool breaksStream = !asap && ep.inFlight > 0 && p.startFrame != ep.nextFrame;
            if (ep.halted) {
                p.failStatus = STATUS_UNSUCCESSFUL;
                p.failUsbd = USBD_STATUS_STALL_PID;
                p.due = static_cast<int64_t>(KeQueryInterruptTime());
            } else if (geometry.maxPacket == 0 || tooLong || t.NumberOfPackets % perFrame != 0) {
                p.failStatus = STATUS_INVALID_PARAMETER;
                p.failUsbd = USBD_STATUS_INVALID_PARAMETER;
                p.due = static_cast<int64_t>(KeQueryInterruptTime());
            } else if (breaksStream ||
                       (!asap && static_cast<int32_t>(p.startFrame - now) > static_cast<int32_t>(MAX_FRAMES_AHEAD))) {
                p.failStatus = STATUS_UNSUCCESSFUL;
                p.failUsbd = USBD_STATUS_BAD_START_FRAME_VALUE;
                p.due = static_cast<int64_t>(KeQueryInterruptTime());
            } else {
                // Packets for frames that have already gone by are not sent; the transfer still completes at
                // the end of its last frame, or at once when all of them are gone.
                p.due = std::max(FrameClock::StartOf(p.startFrame + p.frames),
                                 static_cast<int64_t>(KeQueryInterruptTime()));
                // Starting at frame 110 and spanning 3 frames, the transfer is due at the start of
                // frame 113, and the next ASAP transfer starts there.
                ep.nextFrame = p.startFrame + p.frames;
                ep.scheduled = true;
                // Written back so the caller sees the frame that ASAP chose.
                t.StartFrame = p.startFrame;
            }
            // A transfer-wide fault (packet < 0) is matched by ordinal, which counts from 1 per
            // endpoint. It is used once, and it replaces any failure found above. An accepted
            // transfer keeps its due time and fails then.
            for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
                if (it->endpoint == p.endpoint && it->transfer == p.ordinal && it->packet < 0) {
                    p.failStatus = it->status;
                    p.failUsbd = it->usbdStatus;
                    m_faults.erase(it);
                    break;
                }
            }
            // Recorded and counted in flight for every transfer that reached endpoint lookup,
            // including halted or malformed ones, so TakeDue's decrement balances it.
            ep.transfers.push_back({p.startFrame, t.NumberOfPackets, asap});
            ep.maxInFlight = std::max(ep.maxInFlight, ++ep.inFlight);
        }
        // Held until its frame: a canceller may take it back.
        IoSetCancelRoutine(irp, CancelRoutine);
        // If the IRP was already cancelled, the cancel routine may not run. Taking the routine
        // back means the IRP is owned here and fails now. If the routine is already running, it
        // waits on m_lock and finds the entry once it is pushed.
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
            p.failStatus = STATUS_CANCELLED;
            p.failUsbd = USBD_STATUS_CANCELED;
            p.due = static_cast<int64_t>(KeQueryInterruptTime());
        }
        m_pending.push_back(p);
        // The bus thread is woken only when this transfer falls due before the time it already waits for; else
        // it would wake, find nothing due and wait on for the same time.
        wake = p.due < m_waitsUntil;
    }
    if (wake) {
        Wake();
    }
    return STATUS_PENDING;
}

void IsoScheduler::CancelRoutine(PDEVICE_OBJECT, PIRP irp)
{
    // The cancel spin lock is released first; m_lock alone guards the pending list.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* self = static_cast<IsoScheduler*>(irp->Tail.Overlay.DriverContext[1]);
    {
        platform::MachineLockGuard g(self->m_lock);
        for (Pending& p : self->m_pending) {
            if (p.irp == irp) {
                // Finished by the bus thread on its next pass.
                p.failStatus = STATUS_CANCELLED;
                p.failUsbd = USBD_STATUS_CANCELED;
                // A due time of 0 makes the next TakeDue take the transfer. There,
                // IoSetCancelRoutine returns null and the transfer is finished as cancelled.
                p.due = 0;
            }
        }
    }
    self->Wake();
}

void IsoScheduler::Finish(Pending& p, NTSTATUS forced, USBD_STATUS forcedUsbd)
{
    PURB urb = UrbOf(p.irp);
    // A forced status, used when the bus thread stops, overrides whatever the transfer was set to
    // fail with.
    NTSTATUS status = forced != STATUS_SUCCESS ? forced : p.failStatus;
    USBD_STATUS usbd = forced != STATUS_SUCCESS ? forcedUsbd : p.failUsbd;
    if (status == STATUS_SUCCESS) {
        Move(p, urb);
        // Move sets the URB status, which fails only when every packet failed; the IRP follows it.
        status = USBD_SUCCESS(urb->UrbHeader.Status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    } else if (urb != nullptr) {
        urb->UrbHeader.Status = usbd;
        if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
            auto& t = urb->UrbIsochronousTransfer;
            for (ULONG k = 0; k < t.NumberOfPackets; ++k) {
                t.IsoPacket[k].Status = usbd;
                if ((t.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0) {
                    // Failed IN packets report no data; OUT packets keep their lengths.
                    t.IsoPacket[k].Length = 0;
                }
            }
            t.ErrorCount = t.NumberOfPackets;
            if ((t.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0) {
                t.TransferBufferLength = 0;
            }
        }
    }
    p.irp->IoStatus.Status = status;
    p.irp->IoStatus.Information = 0;
}

void IsoScheduler::Move(const Pending& p, PURB urb)
{
    auto& t = urb->UrbIsochronousTransfer;
    bool in = (t.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    auto* buffer = static_cast<uint8_t*>(t.TransferBuffer);
    const Geometry geometry = DescribeEndpoint(p.endpoint, p.interfaceNumber, p.alternate);
    const ULONG perFrame = FrameClock::PacketsPerFrame(m_device.HighSpeed(), geometry.interval);
    const ULONG maxPacket = geometry.maxPacket;
    ULONG failed = 0;
    ULONG moved = 0;

    // The lock is held for the whole packet loop, so the sink, signal and FIFO updates below run
    // with m_lock held.
    platform::MachineLockGuard g(m_lock);
    Endpoint& ep = m_endpoints[p.endpoint];
    // The setting's audio frame and rate, unless the test fixed the frame or the host set the rate.
    const ULONG frameBytes = ep.bytesPerFrame != 0 ? ep.bytesPerFrame : geometry.frameBytes;
    const ULONG rate = ep.rate != 0 ? ep.rate : geometry.rate;
    // A USB Audio Class 2.0 setting runs off its clock source once the host gave that clock a frequency.
    auto clockIt = geometry.clock >= 0 ? m_clocks.find(static_cast<uint8_t>(geometry.clock)) : m_clocks.end();
    // The clock is used only once it has a nominal rate; until then the setting's or host's rate
    // drives the byte counts.
    const DeviceClock* clock = clockIt != m_clocks.end() && clockIt->second.Nominal() != 0 ? &clockIt->second : nullptr;
    for (ULONG k = 0; k < t.NumberOfPackets; ++k) {
        USBD_ISO_PACKET_DESCRIPTOR& d = t.IsoPacket[k];
        // With 8 packets per frame, packet 19 belongs to startFrame + 2, in the fourth interval of
        // that frame.
        ULONG frame = p.startFrame + k / perFrame;
        ULONG slot = PacketSlot(t, k);
        USBD_STATUS status = USBD_STATUS_SUCCESS;
        bool empty = false;
        for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
            if (it->endpoint == p.endpoint && it->transfer == p.ordinal && it->packet == static_cast<int>(k)) {
                // An empty fault answers success with no data on IN. Otherwise the fault's status
                // is used.
                status = it->empty ? USBD_STATUS_SUCCESS : it->usbdStatus;
                empty = it->empty;
                m_faults.erase(it);
                break;
            }
        }
        // A packet for a frame that had begun when the bus took the transfer is late and never sent.
        if (static_cast<int32_t>(frame - p.submitFrame) <= 0) {
            status = USBD_STATUS_ISO_NOT_ACCESSED_LATE_VALUE;
        } else if (USBD_SUCCESS(status) && PlannedFailureLocked(p.endpoint, frame, k % perFrame)) {
            status = in ? USBD_STATUS_CRC : USBD_STATUS_XACT_ERROR;
            empty = false;
            ++ep.injected.failedPackets;
        }
        // The packet's service interval: its frame, and its share of the frame at high speed.
        const int64_t begins = FrameClock::StartOf(p.startFrame) + (k / perFrame) * FrameClock::FRAME_TIME +
                               (k % perFrame) * (FrameClock::FRAME_TIME / perFrame);
        const int64_t ends = begins + FrameClock::FRAME_TIME / perFrame;
        if (!in) {
            d.Status = status;
            if (USBD_SUCCESS(status)) {
                // A framed sink takes the bytes in place of the packet and sink records.
                if (ep.sinkFn) {
                    ep.sinkFn(frame, buffer + d.Offset, slot);
                } else {
                    ep.packets.push_back({frame, std::vector<uint8_t>(buffer + d.Offset, buffer + d.Offset + slot),
                                          frameBytes != 0 ? slot / frameBytes : 0});
                    ep.sink.insert(ep.sink.end(), buffer + d.Offset, buffer + d.Offset + slot);
                }
                // An asynchronous OUT setting with a running clock feeds the device's playback
                // FIFO model with the whole audio frames just sent.
                if (clock != nullptr && geometry.sync == kSyncAsynchronous && frameBytes != 0) {
                    Fill(ep, geometry, t.PipeHandle, slot / frameBytes, begins);
                }
                moved += slot;
            } else {
                ++failed;
            }
            continue;
        }
        if (geometry.usage == kUsageFeedback) {
            // The rate the device's clock runs at, as the device measures it against the bus.
            const ULONG size = m_device.HighSpeed() ? 4 : 3;
            uint32_t value = 0;
            if (ep.feedback) {
                value = *ep.feedback;
            } else if (clock != nullptr) {
                const double rate = clock->RateAt(begins);
                value = m_device.HighSpeed() ? static_cast<uint32_t>(rate / 8000 * 65536)
                                             : static_cast<uint32_t>(rate / 1000 * 16384);
            }
            // Nothing is written when the packet failed, is empty, or its slot is too small for
            // the value.
            const ULONG bytes = USBD_SUCCESS(status) && !empty && slot >= size ? size : 0;
            for (ULONG i = 0; i < bytes; ++i) {
                buffer[d.Offset + i] = static_cast<uint8_t>(value >> (8 * i));
            }
            d.Status = status;
            d.Length = bytes;
            moved += bytes;
            failed += USBD_SUCCESS(status) ? 0 : 1;
            continue;
        }
        // A source produces the frames of this packet's service interval (1 ms over the packets per frame),
        // carrying the fraction to the next packet, whether or not the packet arrives; what it counted over the
        // intervals no transfer covered since its last packet is gone.
        if (ep.sourceEnd >= 0 && begins > ep.sourceEnd) {
            // SkippedFrames advances the count over the gap, so the byte pattern after a gap skips
            // what a real source would have produced meanwhile.
            ep.produced += SkippedFrames(ep, clock, rate, perFrame, ep.sourceEnd, begins);
        }
        // Advanced even for failed or late packets, since the source runs whether or not the
        // packet arrives.
        ep.sourceEnd = std::max(ep.sourceEnd, ends);
        ULONG frames = 0;
        if (clock != nullptr) {
            // What the device's clock counted over the packet's service interval.
            frames = static_cast<ULONG>(static_cast<int64_t>(clock->FramesAt(ends)) -
                                        static_cast<int64_t>(clock->FramesAt(begins)));
        } else if (rate != 0) {
            // At 44100 Hz full speed, per is 1000: each packet gets 44 frames, the remainder grows
            // by 100, and every tenth packet gets 45. At high speed, 48000 Hz gives 6 per packet.
            ULONG per = 1000 * perFrame;
            frames = rate / per;
            ep.remainder += rate % per;
            if (ep.remainder >= per) {
                ep.remainder -= per;
                ++frames;
            }
        }
        // The count is clipped to maxPacket and the slot, then cut to whole frames. With 6-byte
        // frames, 45 frames give 270 bytes; a 264-byte maxPacket leaves 264, which is 44 frames.
        ULONG bytes = frameBytes * frames;
        if (maxPacket != 0) {
            bytes = std::min(bytes, maxPacket);
        }
        bytes = std::min(bytes, slot);
        ULONG whole = frameBytes != 0 ? bytes / frameBytes : 0;
        bytes = whole * frameBytes;
        if (USBD_SUCCESS(status) && !empty && bytes != 0) {
            if (ep.signal) {
                ep.signal(buffer + d.Offset, whole, frameBytes, ep.produced);
            } else {
                // The default pattern is a running byte counter across the stream, so byte i of
                // frame n is the low byte of n × frameBytes + i, and gaps show as jumps.
                uint64_t first = ep.produced * frameBytes;
                for (ULONG i = 0; i < bytes; ++i) {
                    buffer[d.Offset + i] = static_cast<uint8_t>(first + i);
                }
            }
        } else {
            bytes = 0;
        }
        // Advanced by the full count, even when the packet was clipped, failed or empty.
        ep.produced += frames;
        d.Status = status;
        d.Length = bytes;
        moved += bytes;
        if (!USBD_SUCCESS(status)) {
            ++failed;
        } else {
            ep.packets.push_back({frame, std::vector<uint8_t>(buffer + d.Offset, buffer + d.Offset + bytes),
                                  frameBytes != 0 ? bytes / frameBytes : 0});
        }
    }
    t.ErrorCount = failed;
    if (in) {
        t.TransferBufferLength = moved;
    }
    // Only a transfer whose packets all failed is a failed request. With 8 packets and 7 late, the
    // status is success and ErrorCount is 7.
    urb->UrbHeader.Status = failed == t.NumberOfPackets ? USBD_STATUS_ISOCH_REQUEST_FAILED_VALUE : USBD_STATUS_SUCCESS;
}

IsoScheduler::Geometry IsoScheduler::DescribeEndpoint(UCHAR address, int interfaceNumber, int alternate) const
{
    const std::vector<uint8_t>& c = m_device.ConfigurationBytes();
    int currentInterface = -1;
    int currentAlternate = -1;
    UCHAR subclass = 0;
    bool uac2 = false;
    ULONG frameBytes = 0;
    ULONG rate = 0;
    ULONG channels = 0;
    int clock = -1;
    // The walk stops at a zero length or a descriptor that would run past the end, so a malformed
    // configuration ends the scan instead of looping.
    for (size_t i = 0; i + 1 < c.size() && c[i] != 0 && i + c[i] <= c.size(); i += c[i]) {
        const uint8_t* d = &c[i];
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[0] >= 9) {
            currentInterface = d[2];
            currentAlternate = d[3];
            // Only audio-class interfaces get a subclass, so class-specific descriptors of other
            // classes are skipped below.
            subclass = d[5] == kAudioClass ? d[6] : 0;
            // These are reset at each interface descriptor, so one setting's format never leaks
            // into the next.
            frameBytes = 0;
            rate = 0;
            channels = 0;
            clock = -1;
        } else if (d[1] == kCsInterface && subclass == kAudioControl && d[0] >= 5 && d[2] == kHeader) {
            // bcdADC of 0x0200 or higher switches the streaming descriptors below to the USB Audio
            // Class 2.0 layout.
            uac2 = (d[3] | (d[4] << 8)) >= 0x0200;
        } else if (d[1] == kCsInterface && subclass == kAudioStreaming && uac2) {
            if (d[2] == kAsGeneral && d[0] >= 16) {
                // The terminal link leads to the setting's clock, and bNrChannels is kept for the
                // format descriptor that follows.
                clock = ClockOfTerminal(d[3]);
                channels = d[10];
            } else if (d[2] == kFormatType && d[0] >= 6 && d[3] == kFormatTypeI) {
                // Channels times subslot size; the rate stays 0 because such a setting runs off
                // its clock or the host's rate.
                frameBytes = channels * d[4];
            }
        } else if (d[1] == kCsInterface && subclass == kAudioStreaming && d[0] >= 11 && d[2] == kFormatType &&
                   d[3] == kFormatTypeI) {
            // bNrChannels x bSubframeSize; the first discrete rate, or the lower end of a continuous range.
            frameBytes = static_cast<ULONG>(d[4]) * d[5];
            rate = static_cast<ULONG>(d[8] | (d[9] << 8) | (d[10] << 16));
        } else if (d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && d[0] >= 7 && d[2] == address) {
            const ULONG w = static_cast<ULONG>(d[4] | (d[5] << 8));
            // At high speed, bits 11 and 12 add transactions per microframe. wMaxPacketSize 0x1400
            // gives 1024 bytes × 3 = 3072.
            const ULONG transactions = m_device.HighSpeed() ? 1 + ((w >> 11) & 3) : 1;
            const Geometry g{d[6],  (w & 0x7FF) * transactions, frameBytes, rate, clock,
                             static_cast<UCHAR>((d[3] >> 2) & 3), static_cast<UCHAR>((d[3] >> 4) & 3)};
            // The same address may appear in several alternate settings; only the one asked for
            // counts.
            if (currentInterface == interfaceNumber && currentAlternate == alternate) {
                return g;
            }
        }
    }
    // An unknown endpoint gets a zero geometry, whose maxPacket of 0 makes Submit reject the
    // transfer.
    return {};
}

int IsoScheduler::ClockOfTerminal(uint8_t terminal) const
{
    // Entities of the AudioControl interface by id: subtype and descriptor.
    const std::vector<uint8_t>& c = m_device.ConfigurationBytes();
    std::map<uint8_t, const uint8_t*> entities;
    UCHAR subclass = 0;
    for (size_t i = 0; i + 1 < c.size() && c[i] != 0 && i + c[i] <= c.size(); i += c[i]) {
        const uint8_t* d = &c[i];
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[0] >= 9) {
            subclass = d[5] == kAudioClass ? d[6] : 0;
        } else if (d[1] == kCsInterface && subclass == kAudioControl && d[0] >= 5 && d[2] != kHeader) {
            // Entities of every AudioControl interface go into one map keyed by id; a later
            // duplicate id replaces an earlier one.
            entities[d[3]] = d;
        }
    }
    auto it = entities.find(terminal);
    if (it == entities.end()) {
        return -1;
    }
    const uint8_t* d = it->second;
    // The clock source id sits at offset 7 of an input terminal and offset 8 of an output
    // terminal; any other entity gives -1.
    int id = d[2] == kInputTerminal && d[0] >= 8 ? d[7] : d[2] == kOutputTerminal && d[0] >= 9 ? d[8] : -1;
    // Through selectors (their first input) and multipliers to the source, a few steps at most.
    for (int step = 0; step < 8 && id >= 0; ++step) {
        auto e = entities.find(static_cast<uint8_t>(id));
        if (e == entities.end()) {
            return -1;
        }
        const uint8_t* x = e->second;
        if (x[2] == kClockSource) {
            return id;
        }
        // A selector follows its first input pin when it has one, and a multiplier its source. The
        // step bound ends a cycle with -1.
        id = x[2] == kClockSelector && x[0] >= 6 && x[4] >= 1 ? x[5] : x[2] == kClockMultiplier && x[0] >= 5 ? x[4] : -1;
    }
    return -1;
}

int IsoScheduler::ClockOfInterface(uint8_t interfaceNumber, uint8_t* controls, std::vector<uint8_t>* alternates) const
{
    const std::vector<uint8_t>& c = m_device.ConfigurationBytes();
    int clock = -1;
    *controls = 0;
    bool inside = false;
    for (size_t i = 0; i + 1 < c.size() && c[i] != 0 && i + c[i] <= c.size(); i += c[i]) {
        const uint8_t* d = &c[i];
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[0] >= 9) {
            // Every alternate setting of the streaming interface is collected; bmControls are
            // merged across them, and the clock is that of the last general descriptor.
            inside = d[2] == interfaceNumber && d[5] == kAudioClass && d[6] == kAudioStreaming;
            if (inside) {
                alternates->push_back(d[3]);
            }
        } else if (inside && d[1] == kCsInterface && d[2] == kAsGeneral && d[0] >= 16) {
            clock = ClockOfTerminal(d[3]);
            *controls |= d[4];
        }
    }
    return clock;
}

void IsoScheduler::Fill(Endpoint& ep, const Geometry& geometry, PVOID pipe, ULONG frames, int64_t time)
{
    const DeviceClock& clock = m_clocks.at(static_cast<uint8_t>(geometry.clock));
    Fifo& f = ep.fifo;
    // A changed pipe handle means the setting was selected again, so the FIFO starts empty and
    // waits for prefill.
    if (f.pipe != pipe) {
        // A new selection of the setting: the device starts to buffer afresh.
        f = Fifo{};
        f.pipe = pipe;
    }
    SinkStats& st = f.stats;
    if (st.playing) {
        // Playback consumes frames at the device clock since start. With 100 frames buffered and
        // 48 due, 52 remain. With 120 due, the FIFO underruns and 20 are missing.
        const int64_t due = static_cast<int64_t>(clock.FramesAt(time) - f.start);
        const int64_t take = due - f.played;
        f.played = due;
        if (take > f.level) {
            // Ran dry: the device plays silence and buffers afresh.
            ++st.underruns;
            st.missing += static_cast<uint64_t>(take - f.level);
            st.longestMissing = std::max(st.longestMissing, static_cast<uint64_t>(take - f.level));
            f.level = 0;
            st.playing = false;
        } else {
            f.level -= take;
        }
    }
    f.level += frames;
    st.frames += frames;
    // At a nominal 48000 Hz and a capacity of 10000 µs, the FIFO holds 480 frames; overflow is
    // dropped.
    const int64_t capacity = static_cast<int64_t>(clock.Nominal()) * ep.capacityUs / 1000000;
    if (f.level > capacity) {
        ++st.overruns;
        st.dropped += static_cast<uint64_t>(f.level - capacity);
        f.level = capacity;
    }
    if (!st.playing && f.level >= static_cast<int64_t>(clock.Nominal()) * ep.prefillUs / 1000000) {
        st.playing = true;
        // Playback is anchored at this moment, so later fills measure consumption from here.
        f.start = clock.FramesAt(time);
        f.played = 0;
        if (!f.started) {
            // The lowest and highest levels are seeded only on the first start, so later restarts
            // widen the same span.
            st.lowest = st.highest = f.level;
        }
        f.started = true;
    }
    if (st.playing) {
        st.lowest = std::min(st.lowest, f.level);
        st.highest = std::max(st.highest, f.level);
    }
    st.level = f.level;
}

void IsoScheduler::SetClockOffset(uint8_t clockId, double ppm, double driftPpmPerSecond)
{
    platform::MachineLockGuard g(m_lock);
    m_clocks[clockId].SetOffset(ppm, driftPpmPerSecond, static_cast<int64_t>(KeQueryInterruptTime()));
}

ULONG IsoScheduler::ClockFrequency(uint8_t clockId) const
{
    platform::MachineLockGuard g(m_lock);
    auto it = m_clocks.find(clockId);
    return it != m_clocks.end() ? it->second.Nominal() : 0;
}

void IsoScheduler::ClockRate(uint8_t clockId, uint32_t hertz)
{
    platform::MachineLockGuard g(m_lock);
    DeviceClock& clock = m_clocks[clockId];
    // A repeated request for the same rate leaves the running clock as it is.
    if (clock.Nominal() != hertz) {
        clock.SetRate(hertz, static_cast<int64_t>(KeQueryInterruptTime()));
    }
}

void IsoScheduler::SetSinkBuffer(UCHAR endpoint, ULONG prefillUs, ULONG capacityUs)
{
    platform::MachineLockGuard g(m_lock);
    m_endpoints[endpoint].prefillUs = prefillUs;
    m_endpoints[endpoint].capacityUs = capacityUs;
}

IsoScheduler::SinkStats IsoScheduler::SinkState(UCHAR endpoint) const
{
    platform::MachineLockGuard g(m_lock);
    auto it = m_endpoints.find(endpoint);
    return it != m_endpoints.end() ? it->second.fifo.stats : SinkStats{};
}

void IsoScheduler::SetSink(UCHAR endpoint, Sink sink)
{
    FramedSink framed;
    if (sink) {
        // An empty sink stays empty, which returns the endpoint to recording packets and sink
        // bytes.
        framed = [sink = std::move(sink)](ULONG, const uint8_t* data, ULONG bytes) { sink(data, bytes); };
    }
    SetFramedSink(endpoint, std::move(framed));
}

void IsoScheduler::SetFramedSink(UCHAR endpoint, FramedSink sink)
{
    platform::MachineLockGuard g(m_lock);
    m_endpoints[endpoint].sinkFn = std::move(sink);
}

void IsoScheduler::SetFeedbackValue(UCHAR endpoint, std::optional<uint32_t> raw)
{
    platform::MachineLockGuard g(m_lock);
    // nullopt returns the endpoint to the value derived from its clock.
    m_endpoints[endpoint].feedback = raw;
}

void IsoScheduler::Halt(UCHAR endpoint)
{
    {
        platform::MachineLockGuard g(m_lock);
        HaltLocked(endpoint);
    }
    // Pending transfers keep their due times and complete then with STALL_PID; the wake only lets
    // the bus thread recompute its wait.
    Wake();
}

void IsoScheduler::HaltLocked(UCHAR endpoint)
{
    m_endpoints[endpoint].halted = true;
    for (Pending& p : m_pending) {
        // Transfers that already carry a failure keep it.
        if (p.endpoint == endpoint && p.failStatus == STATUS_SUCCESS) {
            p.failStatus = STATUS_UNSUCCESSFUL;
            p.failUsbd = USBD_STATUS_STALL_PID;
        }
    }
}

void IsoScheduler::SetFaultPlan(FaultPlan plan)
{
    {
        platform::MachineLockGuard g(m_lock);
        m_plan = std::move(plan);
        // The stall rotation and reset-attempt counts restart, so a plan's draws repeat from the
        // start.
        m_stallTurn = 0;
        for (auto& [address, ep] : m_endpoints) {
            ep.resetAttempts = 0;
        }
        // The first stall comes one period after now, in 100 ns units.
        m_nextStall = static_cast<int64_t>(KeQueryInterruptTime()) + m_plan.stallEvery;
    }
    // The bus thread recomputes its wait to include the new stall time.
    Wake();
}

IsoScheduler::InjectedFaults IsoScheduler::Injected(UCHAR endpoint) const
{
    platform::MachineLockGuard g(m_lock);
    auto it = m_endpoints.find(endpoint);
    return it != m_endpoints.end() ? it->second.injected : InjectedFaults{};
}

int64_t IsoScheduler::NextStallLocked() const
{
    // No stalls are planned without a period, without endpoints, or while the device is gone.
    return m_plan.stallEvery > 0 && !m_plan.stallEndpoints.empty() && !m_gone ? m_nextStall : INT64_MAX;
}

void IsoScheduler::StallsDueLocked(int64_t now)
{
    // The loop catches up on missed periods: with a 1 s period and a bus thread 2.5 s late, two
    // halts fire, on the next endpoints in rotation.
    while (NextStallLocked() <= now) {
        const UCHAR endpoint = m_plan.stallEndpoints[m_stallTurn++ % m_plan.stallEndpoints.size()];
        HaltLocked(endpoint);
        ++m_endpoints[endpoint].injected.stalls;
        m_nextStall += m_plan.stallEvery;
    }
}

bool IsoScheduler::PlannedFailureLocked(UCHAR endpoint, ULONG frame, ULONG interval) const
{
    if (m_plan.packetErrors <= 0) {
        return false;
    }
    const uint64_t draw = Mix(m_plan.seed ^ Mix((static_cast<uint64_t>(endpoint) << 40) ^
                                                (static_cast<uint64_t>(frame) << 3) ^ interval));
    // The top 53 bits form a uniform value in [0, 1). A packet fails when it falls below
    // packetErrors, keyed by seed, endpoint, frame and interval, so a given frame fails alike on
    // every run.
    return static_cast<double>(draw >> 11) * 0x1.0p-53 < m_plan.packetErrors;
}

bool IsoScheduler::PlannedResetFailureLocked(UCHAR endpoint, unsigned attempt) const
{
    if (m_plan.resetErrors <= 0) {
        return false;
    }
    // Apart from the packets' draws: those mix a bus frame in at bit 3, these a reset's place at bit 48.
    const uint64_t draw =
        Mix(m_plan.seed ^ Mix((static_cast<uint64_t>(endpoint) << 40) ^ (static_cast<uint64_t>(attempt + 1) << 48)));
    return static_cast<double>(draw >> 11) * 0x1.0p-53 < m_plan.resetErrors;
}

uint64_t IsoScheduler::SkippedFrames(Endpoint& ep, const DeviceClock* clock, ULONG rate, ULONG perFrame,
                                     int64_t from, int64_t to)
{
    if (clock != nullptr) {
        // Whole frames as each packet counts them, so the counts of packets and gaps add up.
        const int64_t counted =
            static_cast<int64_t>(clock->FramesAt(to)) - static_cast<int64_t>(clock->FramesAt(from));
        return counted > 0 ? static_cast<uint64_t>(counted) : 0;
    }
    const int64_t interval = FrameClock::FRAME_TIME / perFrame;
    // Partial intervals are dropped. At 44100 Hz full speed, a 3.5 ms gap counts 3 intervals:
    // 132300 plus the remainder, divided by 1000, gives 132 frames and leaves 300 in the
    // remainder.
    const uint64_t intervals = static_cast<uint64_t>((to - from) / interval);
    if (rate == 0 || intervals == 0) {
        return 0;
    }
    // The packet-size accumulator run over the intervals at once.
    const uint64_t per = 1000ull * perFrame;
    const uint64_t total = intervals * rate + ep.remainder;
    ep.remainder = static_cast<ULONG>(total % per);
    return total / per;
}

bool IsoScheduler::Halted(UCHAR endpoint) const
{
    platform::MachineLockGuard g(m_lock);
    auto it = m_endpoints.find(endpoint);
    return it != m_endpoints.end() && it->second.halted;
}

unsigned IsoScheduler::PipeResets(UCHAR endpoint) const
{
    platform::MachineLockGuard g(m_lock);
    auto it = m_endpoints.find(endpoint);
    return it != m_endpoints.end() ? it->second.resets : 0;
}

bool IsoScheduler::PipeReset(uint8_t endpointAddress)
{
    platform::MachineLockGuard g(m_lock);
    Endpoint& ep = m_endpoints[endpointAddress];
    // Every attempt counts toward the planned draws; a failed reset leaves the endpoint halted.
    if (PlannedResetFailureLocked(endpointAddress, ep.resetAttempts++)) {
        ++ep.injected.failedResets;
        return false;
    }
    ++ep.resets;
    ep.halted = false;
    // The endpoint's stream starts anew: the next transfer need not follow the last one.
    ep.scheduled = false;
    // The packet-size accumulator restarts with the stream.
    ep.remainder = 0;
    return true;
}

void IsoScheduler::SettingSelected(uint8_t endpointAddress)
{
    platform::MachineLockGuard g(m_lock);
    Endpoint& ep = m_endpoints[endpointAddress];
    // Unlike PipeReset, selecting a setting keeps the accumulator and the reset counts.
    ep.halted = false;
    ep.scheduled = false;
}

void IsoScheduler::SetValidAlternates(uint8_t interfaceNumber, std::function<bool(uint8_t, ULONG)> valid)
{
    platform::MachineLockGuard g(m_lock);
    m_validAlternates[interfaceNumber] = std::move(valid);
}

USBD_STATUS IsoScheduler::StreamingRequest(const ControlSetup& setup, std::vector<uint8_t>& data)
{
    const uint8_t interfaceNumber = static_cast<uint8_t>(setup.wIndex & 0xFF);
    uint8_t controls = 0;
    std::vector<uint8_t> alternates;
    const int clockId = ClockOfInterface(interfaceNumber, &controls, &alternates);
    // Only the valid-alternate-settings control, when the AS general descriptor declares it readable.
    if (alternates.empty() || setup.Type() != 1 || setup.Recipient() != 1 || !setup.In() || setup.bRequest != 0x01 ||
        setup.wValue != kValidAlternateSettings || ((controls >> 2) & 3) == 0 || (setup.wIndex >> 8) != 0) {
        return USBD_STATUS_STALL_PID;
    }
    platform::MachineLockGuard g(m_lock);
    ULONG rate = 0;
    if (auto it = clockId >= 0 ? m_clocks.find(static_cast<uint8_t>(clockId)) : m_clocks.end(); it != m_clocks.end()) {
        rate = it->second.Nominal();
    }
    const auto rule = m_validAlternates.find(interfaceNumber);
    const uint8_t highest = *std::max_element(alternates.begin(), alternates.end());
    // Byte 0 gives the bitmap length. For settings 0 to 2, the answer is two bytes: 1, then bits 0
    // to 2 for each valid setting.
    std::vector<uint8_t> answer(1 + highest / 8 + 1, 0);
    answer[0] = static_cast<uint8_t>(highest / 8 + 1);
    for (uint8_t alternate : alternates) {
        // Without a rule, every setting is valid. A rule receives the clock's nominal rate, 0
        // while no rate has been set.
        if (rule == m_validAlternates.end() || rule->second(alternate, rate)) {
            answer[1 + alternate / 8] |= static_cast<uint8_t>(1u << (alternate % 8));
        }
    }
    // The answer is cut to the length the host asked for.
    data.assign(answer.begin(), answer.begin() + std::min(answer.size(), data.size()));
    return USBD_STATUS_SUCCESS;
}

void IsoScheduler::Disconnect()
{
    {
        platform::MachineLockGuard g(m_lock);
        // New transfers are refused and planned stalls stop while the flag is set.
        m_gone = true;
        for (Pending& p : m_pending) {
            p.failStatus = STATUS_DEVICE_NOT_CONNECTED;
            p.failUsbd = USBD_STATUS_DEVICE_GONE;
            // A due time of 0 makes every pending transfer complete on the bus thread's next pass.
            p.due = 0;
        }
    }
    Wake();
}

void IsoScheduler::Reconnect()
{
    platform::MachineLockGuard g(m_lock);
    // Transfers failed by Disconnect stay failed; only new submissions are accepted again.
    m_gone = false;
}

void IsoScheduler::Abort(int endpoint)
{
    {
        platform::MachineLockGuard g(m_lock);
        for (Pending& p : m_pending) {
            // A negative endpoint aborts every pending transfer.
            if (endpoint < 0 || p.endpoint == endpoint) {
                p.failStatus = STATUS_CANCELLED;
                p.failUsbd = USBD_STATUS_CANCELED;
                p.due = 0;
            }
        }
    }
    Wake();
}

USBD_STATUS IsoScheduler::EndpointRequest(const ControlSetup& setup, std::vector<uint8_t>& data)
{
    // Only class requests to an endpoint for the sampling-frequency control are served; the rest
    // stall.
    if (setup.Type() != 1 || setup.Recipient() != 2 || setup.wValue != SAMPLING_FREQ_CONTROL) {
        return USBD_STATUS_STALL_PID;
    }
    UCHAR endpoint = static_cast<UCHAR>(setup.wIndex & 0xFF);
    // Only endpoints whose class-specific endpoint descriptor sets bit 0 of bmAttributes have the
    // control.
    if (!HasSamplingControl(endpoint)) {
        return USBD_STATUS_STALL_PID;
    }
    platform::MachineLockGuard g(m_lock);
    if (setup.bRequest == SET_CUR && !setup.In() && data.size() >= 3) {
        Endpoint& ep = m_endpoints[endpoint];
        // The three bytes are little-endian: 80 BB 00 gives 48000. The accumulator restarts so the
        // new rate starts evenly.
        ep.rate = static_cast<ULONG>(data[0] | (data[1] << 8) | (data[2] << 16));
        ep.remainder = 0;
        return USBD_STATUS_SUCCESS;
    }
    if (setup.bRequest == GET_CUR && setup.In() && data.size() >= 3) {
        // A rate never set reads as 0.
        ULONG rate = m_endpoints[endpoint].rate;
        data.assign({static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate >> 16)});
        return USBD_STATUS_SUCCESS;
    }
    return USBD_STATUS_STALL_PID;
}

bool IsoScheduler::HasSamplingControl(UCHAR address) const
{
    const std::vector<uint8_t>& c = m_device.ConfigurationBytes();
    int endpoint = -1;
    for (size_t i = 0; i + 1 < c.size() && c[i] != 0 && i + c[i] <= c.size(); i += c[i]) {
        const uint8_t* d = &c[i];
        if (d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && d[0] >= 7) {
            endpoint = d[2];
        } else if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            // An interface descriptor clears the endpoint, so a class-specific endpoint descriptor
            // attaches only to the endpoint just before it.
            endpoint = -1;
        } else if (d[1] == kCsEndpoint && d[0] >= 4 && d[2] == kEpGeneral && endpoint == address && (d[3] & 1) != 0) {
            return true;
        }
    }
    return false;
}

ULONG IsoScheduler::SamplingRate(UCHAR endpoint) const
{
    platform::MachineLockGuard g(m_lock);
    auto it = m_endpoints.find(endpoint);
    // 0 means the setting's own rate from the descriptor is used.
    return it != m_endpoints.end() ? it->second.rate : 0;
}

void IsoScheduler::SetSamplingRate(UCHAR endpoint, ULONG rate)
{
    platform::MachineLockGuard g(m_lock);
    m_endpoints[endpoint].rate = rate;
    // Same effect as the host's SET_CUR: the accumulator restarts.
    m_endpoints[endpoint].remainder = 0;
}

void IsoScheduler::SetSource(UCHAR endpoint, ULONG bytesPerFrame, Signal signal)
{
    platform::MachineLockGuard g(m_lock);
    Endpoint& ep = m_endpoints[endpoint];
    ep.bytesPerFrame = bytesPerFrame;
    ep.signal = std::move(signal);
    // The pattern restarts at byte 0, and no gap is counted before the next packet.
    ep.produced = 0;
    ep.sourceEnd = -1;
}

void IsoScheduler::InjectFault(const Fault& fault)
{
    platform::MachineLockGuard g(m_lock);
    // Each fault is used once, by Submit for a whole transfer or by Move for one packet.
    m_faults.push_back(fault);
}

std::vector<IsoScheduler::Packet> IsoScheduler::Packets(UCHAR endpoint) const
{
    platform::MachineLockGuard g(m_lock);
    auto it = m_endpoints.find(endpoint);
    return it != m_endpoints.end() ? it->second.packets : std::vector<Packet>{};
}

std::vector<uint8_t> IsoScheduler::SinkBytes(UCHAR endpoint) const
{
    platform::MachineLockGuard g(m_lock);
    auto it = m_endpoints.find(endpoint);
    return it != m_endpoints.end() ? it->second.sink : std::vector<uint8_t>{};
}

size_t IsoScheduler::SinkSize(UCHAR endpoint) const
{
    platform::MachineLockGuard g(m_lock);
    auto it = m_endpoints.find(endpoint);
    return it != m_endpoints.end() ? it->second.sink.size() : 0;
}

std::vector<IsoScheduler::Transfer> IsoScheduler::Transfers(UCHAR endpoint) const
{
    platform::MachineLockGuard g(m_lock);
    auto it = m_endpoints.find(endpoint);
    return it != m_endpoints.end() ? it->second.transfers : std::vector<Transfer>{};
}

unsigned IsoScheduler::Submitted(UCHAR endpoint) const
{
    platform::MachineLockGuard g(m_lock);
    auto it = m_endpoints.find(endpoint);
    return it != m_endpoints.end() ? it->second.submitted : 0;
}

unsigned IsoScheduler::InFlight(UCHAR endpoint) const
{
    platform::MachineLockGuard g(m_lock);
    auto it = m_endpoints.find(endpoint);
    return it != m_endpoints.end() ? it->second.inFlight : 0;
}

unsigned IsoScheduler::MaxInFlight(UCHAR endpoint) const
{
    platform::MachineLockGuard g(m_lock);
    auto it = m_endpoints.find(endpoint);
    return it != m_endpoints.end() ? it->second.maxInFlight : 0;
}

void IsoScheduler::ClearRecords()
{
    platform::MachineLockGuard g(m_lock);
    for (auto& [address, ep] : m_endpoints) {
        ep.packets.clear();
        ep.sink.clear();
        ep.transfers.clear();
        // The peak restarts from what is in flight now, so later readings cover only what follows.
        ep.maxInFlight = ep.inFlight;
    }
}

}  // namespace sim
