// The simulated bus's isochronous schedule, its bus thread and its completion executors.
#include "usb/iso_scheduler.h"

#include <algorithm>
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
constexpr uint8_t kFormatType = 2;
constexpr uint8_t kFormatTypeI = 1;

PURB UrbOf(PIRP irp) { return static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1); }

// The bytes of packet k: up to the next packet's offset, the last one up to the end of the buffer.
ULONG PacketSlot(const _URB_ISOCH_TRANSFER& t, ULONG k)
{
    ULONG end = k + 1 < t.NumberOfPackets ? t.IsoPacket[k + 1].Offset : t.TransferBufferLength;
    return end > t.IsoPacket[k].Offset ? end - t.IsoPacket[k].Offset : 0;
}

}  // namespace

IsoScheduler::IsoScheduler(UsbDevice& device) : m_device(device)
{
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
    KeSetEvent(&m_stop, IO_NO_INCREMENT, FALSE);
    if (m_thread != nullptr) {
        KeWaitForSingleObject(m_thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(m_thread);
    }
    // The bus thread handed its last transfers over; each executor completes what it holds, then ends.
    for (Executor& e : m_executors) {
        {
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

void IsoScheduler::Run()
{
    PVOID objects[2] = {&m_stop, &m_wake};
    KWAIT_BLOCK blocks[2];
    for (;;) {
        LARGE_INTEGER timeout{};
        PLARGE_INTEGER wait = nullptr;
        {
            platform::MachineLockGuard g(m_lock);
            if (!m_pending.empty()) {
                int64_t due = m_pending.front().due;
                for (const Pending& p : m_pending) {
                    due = std::min(due, p.due);
                }
                int64_t now = static_cast<int64_t>(KeQueryInterruptTime());
                timeout.QuadPart = -std::max<int64_t>(due - now, 0);
                wait = &timeout;
            }
        }
        NTSTATUS status = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, wait, blocks);
        if (status == STATUS_WAIT_0) {
            break;
        }
        std::vector<Pending> due = TakeDue(false);
        Deliver(due, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    }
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
        Finish(p, forced, forcedUsbd);
        const unsigned index = m_nextExecutor++ % COMPLETION_EXECUTORS;
        {
            platform::MachineLockGuard g(m_lock);
            m_executors[index].queue.push_back(p.irp);
        }
        handed[index] = true;
    }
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
            irps.swap(executor.queue);
            stopping = executor.stopping;
        }
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        for (PIRP irp : irps) {
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
        KeLowerIrql(old);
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
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (everything || it->due <= now) {
            due.push_back(*it);
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
    std::stable_sort(due.begin(), due.end(), [](const Pending& a, const Pending& b) { return a.due < b.due; });
    for (Pending& p : due) {
        // A request whose cancel routine was called is finished here as cancelled: the routine did not find it.
        if (IoSetCancelRoutine(p.irp, nullptr) == nullptr) {
            p.failStatus = STATUS_CANCELLED;
            p.failUsbd = USBD_STATUS_CANCELED;
        }
        auto ep = m_endpoints.find(p.endpoint);
        if (ep != m_endpoints.end() && ep->second.inFlight > 0) {
            --ep->second.inFlight;
        }
    }
    return due;
}

NTSTATUS IsoScheduler::Submit(PIRP irp)
{
    PURB urb = UrbOf(irp);
    IoMarkIrpPending(irp);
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
    {
        platform::MachineLockGuard g(m_lock);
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
            p.due = static_cast<int64_t>(KeQueryInterruptTime());
        } else {
            auto& t = urb->UrbIsochronousTransfer;
            p.endpoint = static_cast<UCHAR>(address);
            Endpoint& ep = m_endpoints[p.endpoint];
            const Geometry geometry = DescribeEndpoint(p.endpoint, p.interfaceNumber, p.alternate);
            ULONG perFrame = FrameClock::PacketsPerFrame(m_device.HighSpeed(), geometry.interval);
            bool asap = (t.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) != 0;
            if (asap) {
                bool follows = ep.scheduled && static_cast<int32_t>(ep.nextFrame - now) > 0;
                p.startFrame = follows ? ep.nextFrame : now + 1;
            } else {
                p.startFrame = t.StartFrame;
            }
            p.frames = (t.NumberOfPackets + perFrame - 1) / perFrame;
            p.ordinal = ++ep.submitted;
            const bool in = (t.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
            bool tooLong = false;
            for (ULONG k = 0; !in && k < t.NumberOfPackets; ++k) {
                tooLong = tooLong || PacketSlot(t, k) > geometry.maxPacket;
            }
            // A transfer on a pipe that still has one in flight continues it frame for frame.
            const bool breaksStream = !asap && ep.inFlight > 0 && p.startFrame != ep.nextFrame;
            if (geometry.maxPacket == 0 || tooLong || t.NumberOfPackets % perFrame != 0) {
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
                ep.nextFrame = p.startFrame + p.frames;
                ep.scheduled = true;
                t.StartFrame = p.startFrame;
            }
            for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
                if (it->endpoint == p.endpoint && it->transfer == p.ordinal && it->packet < 0) {
                    p.failStatus = it->status;
                    p.failUsbd = it->usbdStatus;
                    m_faults.erase(it);
                    break;
                }
            }
            ep.transfers.push_back({p.startFrame, t.NumberOfPackets, asap});
            ep.maxInFlight = std::max(ep.maxInFlight, ++ep.inFlight);
        }
        // Held until its frame: a canceller may take it back.
        IoSetCancelRoutine(irp, CancelRoutine);
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
            p.failStatus = STATUS_CANCELLED;
            p.failUsbd = USBD_STATUS_CANCELED;
            p.due = static_cast<int64_t>(KeQueryInterruptTime());
        }
        m_pending.push_back(p);
    }
    Wake();
    return STATUS_PENDING;
}

void IsoScheduler::CancelRoutine(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* self = static_cast<IsoScheduler*>(irp->Tail.Overlay.DriverContext[1]);
    {
        platform::MachineLockGuard g(self->m_lock);
        for (Pending& p : self->m_pending) {
            if (p.irp == irp) {
                // Finished by the bus thread on its next pass.
                p.failStatus = STATUS_CANCELLED;
                p.failUsbd = USBD_STATUS_CANCELED;
                p.due = 0;
            }
        }
    }
    self->Wake();
}

void IsoScheduler::Finish(Pending& p, NTSTATUS forced, USBD_STATUS forcedUsbd)
{
    PURB urb = UrbOf(p.irp);
    NTSTATUS status = forced != STATUS_SUCCESS ? forced : p.failStatus;
    USBD_STATUS usbd = forced != STATUS_SUCCESS ? forcedUsbd : p.failUsbd;
    if (status == STATUS_SUCCESS) {
        Move(p, urb);
        status = USBD_SUCCESS(urb->UrbHeader.Status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    } else if (urb != nullptr) {
        urb->UrbHeader.Status = usbd;
        if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
            auto& t = urb->UrbIsochronousTransfer;
            for (ULONG k = 0; k < t.NumberOfPackets; ++k) {
                t.IsoPacket[k].Status = usbd;
                if ((t.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0) {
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

    platform::MachineLockGuard g(m_lock);
    Endpoint& ep = m_endpoints[p.endpoint];
    // The setting's audio frame and rate, unless the test fixed the frame or the host set the rate.
    const ULONG frameBytes = ep.bytesPerFrame != 0 ? ep.bytesPerFrame : geometry.frameBytes;
    const ULONG rate = ep.rate != 0 ? ep.rate : geometry.rate;
    for (ULONG k = 0; k < t.NumberOfPackets; ++k) {
        USBD_ISO_PACKET_DESCRIPTOR& d = t.IsoPacket[k];
        ULONG frame = p.startFrame + k / perFrame;
        ULONG slot = PacketSlot(t, k);
        USBD_STATUS status = USBD_STATUS_SUCCESS;
        bool empty = false;
        for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
            if (it->endpoint == p.endpoint && it->transfer == p.ordinal && it->packet == static_cast<int>(k)) {
                status = it->empty ? USBD_STATUS_SUCCESS : it->usbdStatus;
                empty = it->empty;
                m_faults.erase(it);
                break;
            }
        }
        // A packet for a frame that had begun when the bus took the transfer is late and never sent.
        if (static_cast<int32_t>(frame - p.submitFrame) <= 0) {
            status = USBD_STATUS_ISO_NOT_ACCESSED_LATE_VALUE;
        }
        if (!in) {
            d.Status = status;
            if (USBD_SUCCESS(status)) {
                ep.packets.push_back({frame, std::vector<uint8_t>(buffer + d.Offset, buffer + d.Offset + slot),
                                      frameBytes != 0 ? slot / frameBytes : 0});
                ep.sink.insert(ep.sink.end(), buffer + d.Offset, buffer + d.Offset + slot);
                moved += slot;
            } else {
                ++failed;
            }
            continue;
        }
        // A source produces the frames of this packet's service interval (1 ms over the packets per frame),
        // carrying the fraction to the next packet, whether or not the packet arrives.
        ULONG frames = 0;
        if (rate != 0) {
            ULONG per = 1000 * perFrame;
            frames = rate / per;
            ep.remainder += rate % per;
            if (ep.remainder >= per) {
                ep.remainder -= per;
                ++frames;
            }
        }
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
                uint64_t first = ep.produced * frameBytes;
                for (ULONG i = 0; i < bytes; ++i) {
                    buffer[d.Offset + i] = static_cast<uint8_t>(first + i);
                }
            }
        } else {
            bytes = 0;
        }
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
    urb->UrbHeader.Status = failed == t.NumberOfPackets ? USBD_STATUS_ISOCH_REQUEST_FAILED_VALUE : USBD_STATUS_SUCCESS;
}

IsoScheduler::Geometry IsoScheduler::DescribeEndpoint(UCHAR address, int interfaceNumber, int alternate) const
{
    const std::vector<uint8_t>& c = m_device.ConfigurationBytes();
    int currentInterface = -1;
    int currentAlternate = -1;
    ULONG frameBytes = 0;
    ULONG rate = 0;
    for (size_t i = 0; i + 1 < c.size() && c[i] != 0 && i + c[i] <= c.size(); i += c[i]) {
        const uint8_t* d = &c[i];
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[0] >= 9) {
            currentInterface = d[2];
            currentAlternate = d[3];
            frameBytes = 0;
            rate = 0;
        } else if (d[1] == kCsInterface && d[0] >= 11 && d[2] == kFormatType && d[3] == kFormatTypeI) {
            // bNrChannels x bSubframeSize; the first discrete rate, or the lower end of a continuous range.
            frameBytes = static_cast<ULONG>(d[4]) * d[5];
            rate = static_cast<ULONG>(d[8] | (d[9] << 8) | (d[10] << 16));
        } else if (d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && d[0] >= 7 && d[2] == address) {
            const ULONG w = static_cast<ULONG>(d[4] | (d[5] << 8));
            const ULONG transactions = m_device.HighSpeed() ? 1 + ((w >> 11) & 3) : 1;
            const Geometry g{d[6], (w & 0x7FF) * transactions, frameBytes, rate};
            if (currentInterface == interfaceNumber && currentAlternate == alternate) {
                return g;
            }
        }
    }
    return {};
}

void IsoScheduler::Disconnect()
{
    {
        platform::MachineLockGuard g(m_lock);
        m_gone = true;
        for (Pending& p : m_pending) {
            p.failStatus = STATUS_DEVICE_NOT_CONNECTED;
            p.failUsbd = USBD_STATUS_DEVICE_GONE;
            p.due = 0;
        }
    }
    Wake();
}

void IsoScheduler::Reconnect()
{
    platform::MachineLockGuard g(m_lock);
    m_gone = false;
}

void IsoScheduler::Abort(int endpoint)
{
    {
        platform::MachineLockGuard g(m_lock);
        for (Pending& p : m_pending) {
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
    if (setup.Type() != 1 || setup.Recipient() != 2 || setup.wValue != SAMPLING_FREQ_CONTROL) {
        return USBD_STATUS_STALL_PID;
    }
    UCHAR endpoint = static_cast<UCHAR>(setup.wIndex & 0xFF);
    platform::MachineLockGuard g(m_lock);
    if (setup.bRequest == SET_CUR && !setup.In() && data.size() >= 3) {
        Endpoint& ep = m_endpoints[endpoint];
        ep.rate = static_cast<ULONG>(data[0] | (data[1] << 8) | (data[2] << 16));
        ep.remainder = 0;
        return USBD_STATUS_SUCCESS;
    }
    if (setup.bRequest == GET_CUR && setup.In() && data.size() >= 3) {
        ULONG rate = m_endpoints[endpoint].rate;
        data.assign({static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate >> 16)});
        return USBD_STATUS_SUCCESS;
    }
    return USBD_STATUS_STALL_PID;
}

ULONG IsoScheduler::SamplingRate(UCHAR endpoint) const
{
    platform::MachineLockGuard g(m_lock);
    auto it = m_endpoints.find(endpoint);
    return it != m_endpoints.end() ? it->second.rate : 0;
}

void IsoScheduler::SetSamplingRate(UCHAR endpoint, ULONG rate)
{
    platform::MachineLockGuard g(m_lock);
    m_endpoints[endpoint].rate = rate;
    m_endpoints[endpoint].remainder = 0;
}

void IsoScheduler::SetSource(UCHAR endpoint, ULONG bytesPerFrame, Signal signal)
{
    platform::MachineLockGuard g(m_lock);
    Endpoint& ep = m_endpoints[endpoint];
    ep.bytesPerFrame = bytesPerFrame;
    ep.signal = std::move(signal);
    ep.produced = 0;
}

void IsoScheduler::InjectFault(const Fault& fault)
{
    platform::MachineLockGuard g(m_lock);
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
        ep.maxInFlight = ep.inFlight;
    }
}

}  // namespace sim
