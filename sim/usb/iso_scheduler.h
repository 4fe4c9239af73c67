// The isochronous side of the simulated bus. Transfers are scheduled by frame (their start frame, or as soon as
// possible after the last one on their pipe). At the end of its last frame the bus thread moves a transfer's
// data and sets its status per packet, and hands it to one of two completion executors, in turn, which complete
// it at DISPATCH_LEVEL: completions run on two processors at once, as on a machine with several. Each pipe follows the geometry of the alternate setting it
// belongs to: its endpoint's bInterval and wMaxPacketSize, and the setting's audio frame (bNrChannels x
// bSubframeSize) and rate. OUT endpoints are sinks that record every packet with the audio frames it held; IN
// endpoints are sources that send in each packet the frames of that packet's service interval at the sampling
// frequency the host set on the endpoint (or the setting's own rate when it set none), carrying the fraction on:
// 44 frames, and 45 every tenth packet, at 44.1 kHz once a millisecond; 5 or 6 frames at 44.1 kHz eight times a
// millisecond. On a USB Audio Class 2.0 device the endpoints of an AudioStreaming interface run off the clock
// source of the interface's terminal (a DeviceClock, at the frequency the host set, off nominal by a settable and
// drifting amount): an asynchronous OUT endpoint's sink fills a FIFO that the device empties at its clock's rate,
// counting underruns and overruns; its feedback IN endpoint answers that rate as a high-speed device does (16.16
// samples per microframe, 4 bytes) or a full-speed one (10.14 samples per frame, 3 bytes); an IN data endpoint
// sends what its clock counted in each packet's service interval. A source's signal runs on while nobody reads
// it: the frames of service intervals no transfer covered are lost, not held back. Faults are injected per
// transfer or per packet, or by a seeded plan over a long stream; an endpoint can be halted (it stalls every
// transfer until its pipe is reset or its interface's setting is selected again); unplugging fails every
// transfer in flight and every later one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "platform/host/kernel_host.h"
#include "platform/io.h"
#include "platform/usb.h"
#include "usb/device_clock.h"
#include "usb/usb_device.h"

namespace sim {

class IsoScheduler final : public StreamingModel {
public:
    // One packet as an OUT endpoint received it or an IN endpoint sent it.
    struct Packet {
        ULONG frame;  // the frame the packet travelled in
        std::vector<uint8_t> bytes;
        ULONG audioFrames;  // whole audio frames of the setting it held (0 when the setting declares none)
    };
    // One transfer as the bus scheduled it.
    struct Transfer {
        ULONG startFrame;
        ULONG packets;
        bool asap;
    };
    // A fault for one transfer of an endpoint, counted from 1 over the transfers submitted to it. With packet
    // -1 the whole transfer fails with status and usbdStatus; otherwise that packet fails with usbdStatus, or,
    // with empty set, comes back from an IN endpoint successful and without data.
    struct Fault {
        UCHAR endpoint = 0;
        unsigned transfer = 0;
        int packet = -1;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        USBD_STATUS usbdStatus = USBD_STATUS_XACT_ERROR;
        bool empty = false;
    };
    // Fills frames of a source's signal; frameIndex counts the frames the endpoint has produced before.
    using Signal = std::function<void(uint8_t* data, ULONG frames, ULONG bytesPerFrame, uint64_t frameIndex)>;

    // What the FIFO of an asynchronous sink went through: frames taken from the bus, and, once it had filled to
    // its start level and began to play, the times it ran dry (frames missing, the most in one) or overflowed
    // (frames dropped), and the lowest and highest fill it had after a packet arrived. A sink that ran dry stops
    // playing and fills to its start level again before it plays on, as a device rebuffers after a gap.
    struct SinkStats {
        uint64_t frames = 0;
        bool playing = false;
        unsigned underruns = 0;
        unsigned overruns = 0;
        uint64_t missing = 0;
        uint64_t longestMissing = 0;
        uint64_t dropped = 0;
        int64_t lowest = 0;
        int64_t highest = 0;
        int64_t level = 0;
    };
    // Receives what an OUT endpoint took in, packet by packet, in place of recording it (long runs); the framed
    // form also hears the bus frame the packet travelled in.
    using Sink = std::function<void(const uint8_t* data, ULONG bytes)>;
    using FramedSink = std::function<void(ULONG frame, const uint8_t* data, ULONG bytes)>;

    // Faults as a host controller shows them over a long stream, repeatable on the virtual clock. A fraction of
    // the isochronous packets fail; which ones is drawn from the seed, the endpoint, the bus frame and the
    // packet's place in it, so the same packets fail on every run whatever order the completions run in. A failed
    // IN packet brings no data (USBD_STATUS_CRC), a failed OUT packet's data never reaches the device
    // (USBD_STATUS_XACT_ERROR). Every stallEvery of machine time after the plan is set, the next endpoint of
    // stallEndpoints in turn halts, as Halt does. A fraction of the pipe resets fail (drawn from the seed, the
    // endpoint and the reset's place among that endpoint's resets): the device does not answer the host
    // controller's clear of the halt, the request fails with USBD_STATUS_DEV_NOT_RESPONDING and the endpoint
    // stays as it was.
    struct FaultPlan {
        uint64_t seed = 1;
        double packetErrors = 0;
        int64_t stallEvery = 0;  // 100 ns units; 0: no stalls
        std::vector<UCHAR> stallEndpoints;
        double resetErrors = 0;
    };
    // What the plan did to one endpoint so far.
    struct InjectedFaults {
        uint64_t failedPackets = 0;
        unsigned stalls = 0;
        unsigned failedResets = 0;
    };

    static constexpr ULONG MAX_FRAMES_AHEAD = 1024;

    // Completion executors of the bus (processors its completions run on).
    static constexpr unsigned COMPLETION_EXECUTORS = 2;

    // Starts the bus thread and the completion executors; the kernel must exist and outlive the scheduler.
    explicit IsoScheduler(UsbDevice& device);
    // Stops the bus thread and the executors; transfers still scheduled fail as if the device had gone.
    ~IsoScheduler();
    IsoScheduler(const IsoScheduler&) = delete;
    IsoScheduler& operator=(const IsoScheduler&) = delete;

    // Takes an IRP whose current stack location carries an isochronous URB. Answers STATUS_PENDING: the
    // transfer completes later on a completion executor, never inside this call.
    NTSTATUS Submit(PIRP irp);

    // The device left the bus: transfers in flight complete with STATUS_DEVICE_NOT_CONNECTED at once, and so
    // does every later one until Reconnect.
    void Disconnect();
    void Reconnect();
    // Every transfer of the endpoint (of every endpoint with -1) in flight completes as cancelled: an aborted
    // pipe, a reset or cycled port.
    void Abort(int endpoint = -1);

    // Class requests to an endpoint: SET_CUR and GET_CUR of the sampling frequency (three bytes, little-endian),
    // on an endpoint whose class-specific descriptor declares that control. Anything else stalls, as a device
    // does for a control it does not have. A device profile's control handler hands endpoint requests here.
    USBD_STATUS EndpointRequest(const ControlSetup& setup, std::vector<uint8_t>& data);
    ULONG SamplingRate(UCHAR endpoint) const;
    void SetSamplingRate(UCHAR endpoint, ULONG rate);

    // An IN endpoint produces audio frames of bytesPerFrame bytes (0: the selected setting's bNrChannels x
    // bSubframeSize); without a signal, bytes count up from 0 (mod 256) over the whole stream.
    void SetSource(UCHAR endpoint, ULONG bytesPerFrame, Signal signal = {});

    void InjectFault(const Fault& fault);
    // Replaces the plan (an empty plan ends it); stalls and pipe resets count from now.
    void SetFaultPlan(FaultPlan plan);
    InjectedFaults Injected(UCHAR endpoint) const;

    // The clocks of a USB Audio Class 2.0 device, by clock source id: the offset from nominal and its drift.
    void SetClockOffset(uint8_t clockId, double ppm, double driftPpmPerSecond = 0);
    ULONG ClockFrequency(uint8_t clockId) const;
    // An asynchronous sink starts to play once it holds prefill microseconds of its clock's frames and holds at
    // most capacity microseconds (defaults 4000 and 8000).
    void SetSinkBuffer(UCHAR endpoint, ULONG prefillUs, ULONG capacityUs);
    SinkStats SinkState(UCHAR endpoint) const;
    void SetSink(UCHAR endpoint, Sink sink);
    void SetFramedSink(UCHAR endpoint, FramedSink sink);
    // A feedback endpoint answers this raw value (as the device puts it on the bus) in place of its clock's rate;
    // nullopt gives the clock back.
    void SetFeedbackValue(UCHAR endpoint, std::optional<uint32_t> raw);
    // The endpoint halts: every transfer in flight and every later one stalls until its pipe is reset or a setting
    // of its interface is selected.
    void Halt(UCHAR endpoint);
    bool Halted(UCHAR endpoint) const;
    unsigned PipeResets(UCHAR endpoint) const;
    // Which alternate settings of an AudioStreaming interface the device calls valid at its clock's rate (the
    // valid-alternate-settings control); every setting it has, unless set.
    void SetValidAlternates(uint8_t interfaceNumber, std::function<bool(uint8_t alternate, ULONG rate)> valid);

    // StreamingModel: what the device tells its schedule.
    bool PipeReset(uint8_t endpointAddress) override;
    void SettingSelected(uint8_t endpointAddress) override;
    void ClockRate(uint8_t clockId, uint32_t hertz) override;
    USBD_STATUS StreamingRequest(const ControlSetup& setup, std::vector<uint8_t>& data) override;

    // What crossed the bus.
    std::vector<Packet> Packets(UCHAR endpoint) const;
    std::vector<uint8_t> SinkBytes(UCHAR endpoint) const;
    size_t SinkSize(UCHAR endpoint) const;
    std::vector<Transfer> Transfers(UCHAR endpoint) const;
    unsigned Submitted(UCHAR endpoint) const;
    unsigned InFlight(UCHAR endpoint) const;
    unsigned MaxInFlight(UCHAR endpoint) const;
    void ClearRecords();

private:
    struct Pending {
        PIRP irp;
        UCHAR endpoint;
        ULONG startFrame;
        ULONG frames;
        ULONG submitFrame;  // the frame running when the bus took it
        int interfaceNumber;  // the setting of the pipe (-1: not known)
        int alternate;
        int64_t due;  // machine time of completion
        unsigned ordinal;
        NTSTATUS failStatus;  // STATUS_SUCCESS: carry the data
        USBD_STATUS failUsbd;
    };
    // The FIFO of an asynchronous sink, in frames.
    struct Fifo {
        int64_t level = 0;
        double start = 0;    // clock count when it began to play
        int64_t played = 0;  // frames played since
        bool started = false;  // it has played before
        PVOID pipe = nullptr;
        SinkStats stats;
    };
    struct Endpoint {
        ULONG rate = 0;
        ULONG bytesPerFrame = 0;
        Signal signal;
        uint64_t produced = 0;  // frames produced by the source
        ULONG remainder = 0;    // of the packet-size accumulator
        int64_t sourceEnd = -1;  // machine time the source's last service interval ended (-1: none yet)
        ULONG nextFrame = 0;    // first frame after the last scheduled transfer
        bool scheduled = false;
        unsigned submitted = 0;
        unsigned inFlight = 0;
        unsigned maxInFlight = 0;
        std::vector<Packet> packets;
        std::vector<uint8_t> sink;
        std::vector<Transfer> transfers;
        Fifo fifo;
        ULONG prefillUs = 4000;
        ULONG capacityUs = 8000;
        FramedSink sinkFn;
        std::optional<uint32_t> feedback;
        bool halted = false;
        unsigned resets = 0;
        unsigned resetAttempts = 0;
        InjectedFaults injected;
    };

    // One processor the bus's completions run on: the transfers handed to it, completed in the order given.
    struct Executor {
        IsoScheduler* owner = nullptr;
        std::vector<PIRP> queue;  // under the scheduler's lock
        bool stopping = false;
        KEVENT ready;
        PKTHREAD thread = nullptr;
    };

    static void ThreadEntry(PVOID context);
    static void ExecutorEntry(PVOID context);
    static PKTHREAD StartThread(PKSTART_ROUTINE routine, PVOID context);
    static void CancelRoutine(PDEVICE_OBJECT device, PIRP irp);
    void Run();
    void RunExecutor(Executor& executor);
    // Takes the transfers whose time has come (all of them with everything set) off the schedule.
    std::vector<Pending> TakeDue(bool everything);
    // Finishes the transfers on the bus, in the order given, and hands each to the next executor.
    void Deliver(std::vector<Pending>& due, NTSTATUS forced, USBD_STATUS forcedUsbd);
    // The bus's part of a completion: the data moved and the status of the transfer and its packets.
    void Finish(Pending& pending, NTSTATUS forced, USBD_STATUS forcedUsbd);
    void Move(const Pending& pending, PURB urb);
    // What the endpoint is in one alternate setting: its bInterval and wMaxPacketSize (times the transactions
    // per microframe), and the setting's audio frame size and first declared rate (0 when it has no type I
    // format). An endpoint the setting does not have has no geometry (maxPacket 0).
    // On a USB Audio Class 2.0 device also the clock source of the setting's terminal (-1: none), and the
    // endpoint's synchronisation and usage type (bmAttributes bits 3..2 and 5..4).
    struct Geometry {
        UCHAR interval = 1;
        ULONG maxPacket = 0;
        ULONG frameBytes = 0;
        ULONG rate = 0;
        int clock = -1;
        UCHAR sync = 0;
        UCHAR usage = 0;
    };
    Geometry DescribeEndpoint(UCHAR address, int interfaceNumber, int alternate) const;
    // Whether a class-specific descriptor of the endpoint (in any alternate setting) declares the sampling
    // frequency control.
    bool HasSamplingControl(UCHAR address) const;
    void Wake();
    void HaltLocked(UCHAR endpoint);
    // The plan's stalls whose time has come; the machine time of the next one (INT64_MAX: none).
    void StallsDueLocked(int64_t now);
    int64_t NextStallLocked() const;
    // Whether the plan fails the packet an endpoint moves in a bus frame's service interval.
    bool PlannedFailureLocked(UCHAR endpoint, ULONG frame, ULONG interval) const;
    // Whether the plan fails the endpoint's attempt-th pipe reset (counted from 0).
    bool PlannedResetFailureLocked(UCHAR endpoint, unsigned attempt) const;
    // The frames a source counts over its service intervals between two machine times (nobody read them).
    uint64_t SkippedFrames(Endpoint& ep, const DeviceClock* clock, ULONG rate, ULONG perFrame, int64_t from,
                           int64_t to);
    // The OUT packet's frames go into an asynchronous sink's FIFO at a machine time, after what its clock played.
    void Fill(Endpoint& ep, const Geometry& geometry, PVOID pipe, ULONG frames, int64_t time);
    // The clock source behind a terminal (through clock selectors and multipliers), -1 when there is none.
    int ClockOfTerminal(uint8_t terminal) const;
    // The clock an AudioStreaming interface runs off and the bmControls of its AS general descriptor.
    int ClockOfInterface(uint8_t interfaceNumber, uint8_t* controls, std::vector<uint8_t>* alternates) const;

    UsbDevice& m_device;
    mutable platform::MachineMutex m_lock;
    std::map<UCHAR, Endpoint> m_endpoints;
    std::vector<Pending> m_pending;
    std::vector<Fault> m_faults;
    FaultPlan m_plan;
    int64_t m_nextStall = 0;
    size_t m_stallTurn = 0;
    std::map<uint8_t, DeviceClock> m_clocks;
    std::map<uint8_t, std::function<bool(uint8_t, ULONG)>> m_validAlternates;
    bool m_gone = false;

    // The time the bus thread waits for (INT64_MAX: no transfer pending), set under m_lock before it waits.
    int64_t m_waitsUntil = 0;
    KEVENT m_wake;
    KEVENT m_stop;
    PKTHREAD m_thread = nullptr;
    Executor m_executors[COMPLETION_EXECUTORS];
    unsigned m_nextExecutor = 0;  // the bus thread's own
};

}  // namespace sim
