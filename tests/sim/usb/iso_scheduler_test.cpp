// The simulated bus's isochronous schedule: frames, packet sizes by sampling rate, sinks and sources, faults per
// transfer and per packet, and unplugging with transfers in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "platform/host/verifier.h"
#include "platform/kernel.h"
#include "support/iso_bus.h"
#include "support/kernel_fixture.h"
#include "devices/device_profiles.h"
#include "machine/machine.h"
#include "usb/sysfs_descriptors.h"
#include "usb/frame_clock.h"
#include "usb/usb_physical_device.h"

namespace {

constexpr UCHAR OUT_EP = 0x01;
constexpr UCHAR IN_EP = 0x82;

// One transfer the test submits and waits for.
struct Transfer {
    PIRP irp = nullptr;
    std::vector<uint8_t> urbBytes;
    std::vector<uint8_t> data;
    KEVENT done;
    KIRQL irql = PASSIVE_LEVEL;
    int64_t completedAt = 0;
    PKTHREAD thread = nullptr;
    std::function<void()> onComplete;  // runs inside the completion routine

    PURB Urb() { return reinterpret_cast<PURB>(urbBytes.data()); }
    _URB_ISOCH_TRANSFER& Iso() { return Urb()->UrbIsochronousTransfer; }

    static NTSTATUS Completion(PDEVICE_OBJECT, PIRP, PVOID context)
    {
        auto* t = static_cast<Transfer*>(context);
        t->irql = KeGetCurrentIrql();
        t->completedAt = static_cast<int64_t>(KeQueryInterruptTime());
        t->thread = KeGetCurrentThread();
        if (t->onComplete) {
            t->onComplete();
        }
        KeSetEvent(&t->done, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    Transfer(IsoBus& bus, USBD_PIPE_HANDLE pipe, bool in, ULONG packets, ULONG packetBytes, ULONG startFrame)
        : Transfer(bus.Pdo(), pipe, in, packets, packetBytes, startFrame)
    {
    }
    Transfer(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe, bool in, ULONG packets, ULONG packetBytes, ULONG startFrame)
        : urbBytes(GET_ISO_URB_SIZE(packets)), data(packets * packetBytes)
    {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        auto& t = Iso();
        t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        t.Hdr.Length = static_cast<USHORT>(urbBytes.size());
        t.PipeHandle = pipe;
        t.TransferFlags = (in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0) |
                          (startFrame == 0 ? USBD_START_ISO_TRANSFER_ASAP : 0);
        t.StartFrame = startFrame;
        t.NumberOfPackets = packets;
        t.TransferBuffer = data.data();
        t.TransferBufferLength = static_cast<ULONG>(data.size());
        for (ULONG k = 0; k < packets; ++k) {
            t.IsoPacket[k].Offset = k * packetBytes;
            t.IsoPacket[k].Length = in ? 0 : packetBytes;
        }
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = in ? 0xEE : static_cast<uint8_t>(i);
        }
        irp = IoAllocateIrp(pdo->StackSize, FALSE);
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
        sp->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        sp->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        sp->Parameters.Others.Argument1 = Urb();
        IoSetCompletionRoutine(irp, Completion, this, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(pdo, irp), STATUS_PENDING);
    }
    ~Transfer() { IoFreeIrp(irp); }
    NTSTATUS Wait()
    {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        return irp->IoStatus.Status;
    }
};

class IsoSchedule : public KernelTest {
protected:
    void Make(bool highSpeed, uint8_t interval = 1)
    {
        bus = std::make_unique<IsoBus>(IsoBus::AudioDevice(interval, 200, 200), highSpeed);
        out = bus->SelectInterface(1, 1, OUT_EP);
        in = bus->SelectInterface(2, 1, IN_EP);
        ASSERT_NE(out, nullptr);
        ASSERT_NE(in, nullptr);
    }
    void SetRate(UCHAR endpoint, ULONG rate)
    {
        UCHAR bytes[3] = {static_cast<UCHAR>(rate), static_cast<UCHAR>(rate >> 8), static_cast<UCHAR>(rate >> 16)};
        URB urb{};
        UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_ENDPOINT, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0,
                              0x01, 0x0100, endpoint, bytes, nullptr, 3, nullptr);
        ASSERT_EQ(bus->Process(&urb), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        bus.reset();
        KernelTest::TearDown();
    }

    std::unique_ptr<IsoBus> bus;
    USBD_PIPE_HANDLE out = nullptr;
    USBD_PIPE_HANDLE in = nullptr;
};

TEST_F(IsoSchedule, OutTransfersFollowTheirFramesAndTheSinkRecordsEveryPacket)
{
    Make(false);
    ULONG start = sim::FrameClock::Current() + 3;
    Transfer a(*bus, out, false, 10, 192, start);
    Transfer b(*bus, out, false, 10, 192, 0);  // as soon as possible: right after the first
    ASSERT_EQ(a.Wait(), STATUS_SUCCESS);
    ASSERT_EQ(b.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(a.irql, DISPATCH_LEVEL);
    EXPECT_EQ(a.completedAt, sim::FrameClock::StartOf(start + 10));
    EXPECT_EQ(b.Iso().StartFrame, start + 10);
    EXPECT_EQ(b.completedAt, sim::FrameClock::StartOf(start + 20));

    auto packets = bus->Scheduler().Packets(OUT_EP);
    ASSERT_EQ(packets.size(), 20u);
    EXPECT_EQ(packets[0].frame, start);
    EXPECT_EQ(packets[19].frame, start + 19);
    std::vector<uint8_t> expected(a.data);
    expected.insert(expected.end(), b.data.begin(), b.data.end());
    EXPECT_EQ(bus->Scheduler().SinkBytes(OUT_EP), expected);
    EXPECT_EQ(bus->Scheduler().MaxInFlight(OUT_EP), 2u);
    EXPECT_EQ(a.Iso().IsoPacket[9].Status, USBD_STATUS_SUCCESS);
}

TEST_F(IsoSchedule, SourcePacketsFollowTheSamplingRate)
{
    Make(false);
    SetRate(IN_EP, 44100);
    EXPECT_EQ(bus->Scheduler().SamplingRate(IN_EP), 44100u);
    bus->Scheduler().SetSource(IN_EP, 4);
    Transfer t(*bus, in, true, 20, 200, 0);
    ASSERT_EQ(t.Wait(), STATUS_SUCCESS);
    ULONG total = 0;
    for (ULONG k = 0; k < 20; ++k) {
        EXPECT_EQ(t.Iso().IsoPacket[k].Length, k % 10 == 9 ? 180u : 176u) << k;
        EXPECT_EQ(t.Iso().IsoPacket[k].Offset, k * 200);
        // The counting signal runs on across packets.
        EXPECT_EQ(t.data[k * 200], static_cast<uint8_t>(total));
        total += t.Iso().IsoPacket[k].Length;
    }
    EXPECT_EQ(t.Iso().TransferBufferLength, total);
    EXPECT_EQ(total, 882u * 4);

    SetRate(IN_EP, 48000);
    Transfer u(*bus, in, true, 10, 200, 0);
    ASSERT_EQ(u.Wait(), STATUS_SUCCESS);
    for (ULONG k = 0; k < 10; ++k) {
        EXPECT_EQ(u.Iso().IsoPacket[k].Length, 192u);
    }
}

TEST_F(IsoSchedule, HighSpeedPacketsPerFrameFollowTheInterval)
{
    struct Case {
        uint8_t interval;
        ULONG frames;  // for 16 packets
    } cases[] = {{1, 2}, {2, 4}, {4, 16}};
    for (const Case& c : cases) {
        Make(true, c.interval);
        ULONG start = sim::FrameClock::Current() + 2;
        Transfer t(*bus, out, false, 16, 24, start);
        ASSERT_EQ(t.Wait(), STATUS_SUCCESS);
        EXPECT_EQ(t.completedAt, sim::FrameClock::StartOf(start + c.frames)) << int(c.interval);
        bus.reset();
    }
}

TEST_F(IsoSchedule, FaultsPerTransferAndPerPacket)
{
    Make(false);
    SetRate(IN_EP, 48000);
    bus->Scheduler().SetSource(IN_EP, 4);
    unsigned next = bus->Scheduler().Submitted(OUT_EP) + 1;
    bus->Scheduler().InjectFault({OUT_EP, next, -1, STATUS_UNSUCCESSFUL, USBD_STATUS_XACT_ERROR});
    bus->Scheduler().InjectFault({OUT_EP, next + 1, 3, STATUS_SUCCESS, USBD_STATUS_CRC});
    bus->Scheduler().InjectFault({IN_EP, 1, 1, STATUS_SUCCESS, USBD_STATUS_SUCCESS, true});

    Transfer whole(*bus, out, false, 4, 192, 0);
    Transfer packet(*bus, out, false, 4, 192, 0);
    Transfer empty(*bus, in, true, 4, 200, 0);
    EXPECT_EQ(whole.Wait(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(whole.Urb()->UrbHeader.Status, USBD_STATUS_XACT_ERROR);
    EXPECT_EQ(packet.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(packet.Iso().IsoPacket[3].Status, USBD_STATUS_CRC);
    EXPECT_EQ(packet.Iso().ErrorCount, 1u);
    EXPECT_EQ(bus->Scheduler().Packets(OUT_EP).size(), 3u);  // neither the failed transfer nor the failed packet
    EXPECT_EQ(empty.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(empty.Iso().IsoPacket[1].Length, 0u);
    EXPECT_EQ(empty.Iso().IsoPacket[1].Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(empty.Iso().IsoPacket[2].Length, 192u);
    // The frames of the lost packet are gone from the signal.
    EXPECT_EQ(empty.data[400], static_cast<uint8_t>(2 * 192));
}

// The seeded plan: about the asked fraction of packets fail, an IN one without data, an OUT one never reaching
// the device; every period the next listed endpoint halts until its pipe is reset.
TEST_F(IsoSchedule, PlannedFaultsFailPacketsAndHaltEndpointsInTurn)
{
    Make(true);
    SetRate(IN_EP, 48000);
    bus->Scheduler().SetSource(IN_EP, 4);
    bus->Scheduler().SetFaultPlan({7, 0.02, 0, {}});
    ULONG failedIn = 0;
    ULONG failedOut = 0;
    for (int i = 0; i < 10; ++i) {
        Transfer capture(*bus, in, true, 80, 200, 0);
        Transfer render(*bus, out, false, 80, 24, 0);
        ASSERT_EQ(capture.Wait(), STATUS_SUCCESS);
        ASSERT_EQ(render.Wait(), STATUS_SUCCESS);
        for (ULONG k = 0; k < 80; ++k) {
            const auto& c = capture.Iso().IsoPacket[k];
            if (c.Status != USBD_STATUS_SUCCESS) {
                EXPECT_EQ(c.Status, USBD_STATUS_CRC);
                EXPECT_EQ(c.Length, 0u);
                ++failedIn;
            }
            failedOut += render.Iso().IsoPacket[k].Status == USBD_STATUS_XACT_ERROR ? 1 : 0;
        }
    }
    EXPECT_EQ(bus->Scheduler().Injected(IN_EP).failedPackets, failedIn);
    EXPECT_EQ(bus->Scheduler().Injected(OUT_EP).failedPackets, failedOut);
    EXPECT_EQ(bus->Scheduler().Packets(OUT_EP).size(), 800u - failedOut);
    // 2 % of 800 packets each way, drawn independently per endpoint.
    EXPECT_GT(failedIn, 4u);
    EXPECT_LT(failedIn, 40u);
    EXPECT_GT(failedOut, 4u);
    EXPECT_LT(failedOut, 40u);

    bus->Scheduler().SetFaultPlan({7, 0, 20 * 10000, {OUT_EP, IN_EP}});
    kernel->Sleep(25);
    EXPECT_TRUE(bus->Scheduler().Halted(OUT_EP));
    EXPECT_FALSE(bus->Scheduler().Halted(IN_EP));
    Transfer stalled(*bus, out, false, 8, 24, 0);
    EXPECT_EQ(stalled.Wait(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stalled.Iso().IsoPacket[0].Status, USBD_STATUS_STALL_PID);
    kernel->Sleep(20);
    EXPECT_TRUE(bus->Scheduler().Halted(IN_EP));
    EXPECT_EQ(bus->Scheduler().Injected(OUT_EP).stalls, 1u);
    EXPECT_EQ(bus->Scheduler().Injected(IN_EP).stalls, 1u);
    bus->Scheduler().SetFaultPlan({});
}

// SET_INTERFACE clears the halt of the interface's endpoints (and the host's new pipes start clean): a stream
// that recovers by selecting its setting again streams on.
TEST_F(IsoSchedule, SelectingTheSettingAgainClearsAHalt)
{
    Make(false);
    bus->Scheduler().Halt(OUT_EP);
    Transfer stalled(*bus, out, false, 4, 192, 0);
    EXPECT_EQ(stalled.Wait(), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(bus->SelectInterface(1, 0, OUT_EP), nullptr);
    out = bus->SelectInterface(1, 1, OUT_EP);
    EXPECT_FALSE(bus->Scheduler().Halted(OUT_EP));
    Transfer after(*bus, out, false, 4, 192, 0);
    EXPECT_EQ(after.Wait(), STATUS_SUCCESS);
}

// The device's signal runs on while no transfer reads it: the frames of the intervals nobody asked for are lost.
TEST_F(IsoSchedule, ASourceRunsOnWhileNobodyReadsIt)
{
    Make(false);
    SetRate(IN_EP, 48000);
    bus->Scheduler().SetSource(IN_EP, 4);
    const ULONG start = sim::FrameClock::Current() + 2;
    Transfer first(*bus, in, true, 10, 200, start);
    ASSERT_EQ(first.Wait(), STATUS_SUCCESS);
    Transfer later(*bus, in, true, 10, 200, start + 17);
    ASSERT_EQ(later.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(later.data[0], static_cast<uint8_t>(17 * 48 * 4));
}

TEST_F(IsoSchedule, StartFramesOutsideTheWindow)
{
    Make(false);
    kernel->Sleep(20);
    ULONG now = sim::FrameClock::Current();
    Transfer late(*bus, out, false, 10, 192, now - 5);
    Transfer far(*bus, out, false, 10, 192, now + 2000);
    EXPECT_EQ(late.Wait(), STATUS_SUCCESS);
    // Packets up to the current frame are late.
    EXPECT_EQ(late.Iso().IsoPacket[5].Status, USBD_STATUS_VALUE(0xC0040000));
    EXPECT_EQ(late.Iso().IsoPacket[6].Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(far.Wait(), STATUS_UNSUCCESSFUL);
    EXPECT_LT(far.completedAt, sim::FrameClock::StartOf(now + 2));
}

// Two transfers that end in the same frame complete at once on two processors: the first one's completion
// routine is still running when the second one's runs.
TEST_F(IsoSchedule, CompletionsDueTogetherRunOnTwoProcessorsAtOnce)
{
    Make(false);
    const ULONG start = sim::FrameClock::Current() + 3;
    std::atomic<bool> secondRan{false};
    std::atomic<bool> overlapped{false};
    Transfer a(*bus, out, false, 10, 192, start);
    a.onComplete = [&] {
        // Spinning at DISPATCH_LEVEL, as long as another processor may need to reach its routine.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!secondRan.load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        overlapped = secondRan.load();
    };
    Transfer b(*bus, in, true, 10, 200, start);
    b.onComplete = [&] { secondRan = true; };
    ASSERT_EQ(a.Wait(), STATUS_SUCCESS);
    ASSERT_EQ(b.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(a.completedAt, b.completedAt);
    EXPECT_EQ(a.irql, DISPATCH_LEVEL);
    EXPECT_EQ(b.irql, DISPATCH_LEVEL);
    EXPECT_NE(a.thread, b.thread);
    EXPECT_TRUE(overlapped.load());
}

TEST_F(IsoSchedule, UnplugFailsTransfersInFlightAndLaterOnes)
{
    Make(false);
    Transfer a(*bus, out, false, 10, 192, 0);
    Transfer b(*bus, in, true, 10, 200, 0);
    kernel->Sleep(2);
    bus->Unplug();
    EXPECT_EQ(a.Wait(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(b.Wait(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(a.Urb()->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(b.Iso().TransferBufferLength, 0u);
    EXPECT_LT(a.completedAt, sim::FrameClock::StartOf(a.Iso().StartFrame + 10));
    Transfer c(*bus, out, false, 10, 192, 0);
    EXPECT_EQ(c.Wait(), STATUS_DEVICE_NOT_CONNECTED);
}

TEST_F(IsoSchedule, CancelledTransferComesBackCancelled)
{
    Make(false);
    Transfer a(*bus, out, false, 10, 192, 0);
    IoCancelIrp(a.irp);
    EXPECT_EQ(a.Wait(), STATUS_CANCELLED);
    EXPECT_EQ(a.Urb()->UrbHeader.Status, USBD_STATUS_CANCELED);
}

// The bus's physical device object: isochronous URBs go to its schedule, and a sampling frequency the device
// accepted paces its source.
TEST(IsoPhysicalDevice, RoutesIsochronousTransfersAndNotesTheSamplingRate)
{
    sim::Machine machine;
    sim::DescriptorBuilder b = IsoBus::AudioDevice(1, 200, 200);
    sim::UsbDevice model(b.DeviceDescriptor(), b.ConfigurationDescriptor(), {}, false);
    model.SetControlHandler([](const sim::ControlSetup&, std::vector<uint8_t>&) { return USBD_STATUS_SUCCESS; });
    auto bus = std::make_unique<sim::UsbPhysicalDevice>(model, 1);
    sim::PluggedDevice* plugged = machine.Plug(*bus);
    ASSERT_NE(plugged, nullptr);
    PDEVICE_OBJECT pdo = plugged->pdo;
    auto send = [&](PURB urb) { return sim::UsbPhysicalDevice::SubmitUrbAndWait(pdo, urb); };
    std::vector<uint8_t> bytes = model.ConfigurationBytes();
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    USBD_INTERFACE_LIST_ENTRY list[4] = {};
    for (LONG i = 0; i < 3; ++i) {
        list[i].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(config, config, i, 0, -1, -1, -1);
    }
    PURB select = USBD_CreateConfigurationRequestEx(config, list);
    ASSERT_EQ(send(select), STATUS_SUCCESS);
    USBD_CONFIGURATION_HANDLE handle = select->UrbSelectConfiguration.ConfigurationHandle;
    ExFreePool(select);
    alignas(8) UCHAR raw[GET_SELECT_INTERFACE_REQUEST_SIZE(1)] = {};
    auto* sel = reinterpret_cast<PURB>(raw);
    UsbBuildSelectInterfaceRequest(sel, sizeof(raw), handle, 2, 1);
    ASSERT_EQ(send(sel), STATUS_SUCCESS);
    USBD_PIPE_HANDLE in = sel->UrbSelectInterface.Interface.Pipes[0].PipeHandle;

    UCHAR rate[3] = {0x44, 0xAC, 0x00};  // 44100
    URB request{};
    UsbBuildVendorRequest(&request, URB_FUNCTION_CLASS_ENDPOINT, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0,
                          0x01, 0x0100, IN_EP, rate, nullptr, 3, nullptr);
    ASSERT_EQ(send(&request), STATUS_SUCCESS);
    EXPECT_EQ(bus->Iso().SamplingRate(IN_EP), 44100u);
    bus->Iso().SetSource(IN_EP, 4);
    {
        Transfer t(pdo, in, true, 10, 200, 0);
        ASSERT_EQ(t.Wait(), STATUS_SUCCESS);
        EXPECT_EQ(t.Iso().IsoPacket[0].Length, 176u);
        EXPECT_EQ(t.Iso().IsoPacket[9].Length, 180u);
    }
    machine.Unplug(plugged);
    bus.reset();
}

// A USB Audio Class 2.0 device: the uac2-dac's descriptors with their AudioControl model, its clock 9.
class Uac2Schedule : public KernelTest {
protected:
    void Make(bool highSpeed)
    {
        bus = std::make_unique<IsoBus>(sim::Uac2DacDescriptors(), highSpeed);
        control = sim::InstallUac2Control(bus->Device(), {}, {});
        SetClock(96000);
        // Selecting a setting again ends its earlier pipes: the feedback pipe is asked for where it is used.
        out = bus->SelectInterface(1, 1, OUT_EP);
        in = bus->SelectInterface(2, 1, IN_EP);
    }
    NTSTATUS SetClock(ULONG hertz)
    {
        UCHAR data[4] = {static_cast<UCHAR>(hertz), static_cast<UCHAR>(hertz >> 8), static_cast<UCHAR>(hertz >> 16), 0};
        URB urb{};
        UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0,
                              0x01, 0x0100, 9 << 8, data, nullptr, 4, nullptr);
        return bus->Process(&urb);
    }
    NTSTATUS ResetPipe(USBD_PIPE_HANDLE pipe)
    {
        _URB_PIPE_REQUEST request{};
        request.Hdr.Length = sizeof(request);
        request.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
        request.PipeHandle = pipe;
        return bus->Process(reinterpret_cast<PURB>(&request));
    }
    void TearDown() override
    {
        bus.reset();
        control.reset();
        KernelTest::TearDown();
    }

    std::unique_ptr<IsoBus> bus;
    std::shared_ptr<sim::Uac2AudioControl> control;
    USBD_PIPE_HANDLE out = nullptr;
    USBD_PIPE_HANDLE feedback = nullptr;
    USBD_PIPE_HANDLE in = nullptr;
};

// The feedback endpoint reports its clock as a high-speed device does (16.16 per microframe) or a full-speed one
// (10.14 per frame, 3 bytes); the capture endpoint sends what the clock counts in each microframe.
TEST_F(Uac2Schedule, FeedbackAndSourceFollowTheDeviceClock)
{
    struct Case {
        bool highSpeed;
        ULONG size;
        uint32_t value;
    };
    // 96 kHz 100 ppm fast: 12.0012 samples per microframe, 96.0096 per frame.
    for (const Case& c : {Case{true, 4, 786510}, Case{false, 3, 1573021}}) {
        SCOPED_TRACE(c.highSpeed);
        Make(c.highSpeed);
        EXPECT_EQ(bus->Scheduler().ClockFrequency(9), 96000u);
        bus->Scheduler().SetClockOffset(9, 100);
        feedback = bus->SelectInterface(1, 1, 0x81);
        Transfer t(*bus, feedback, true, 4, c.size, 0);
        ASSERT_EQ(t.Wait(), STATUS_SUCCESS);
        for (ULONG k = 0; k < 4; ++k) {
            ASSERT_EQ(t.Iso().IsoPacket[k].Length, c.size);
            uint32_t v = 0;
            std::memcpy(&v, t.data.data() + k * c.size, c.size);
            EXPECT_EQ(v, c.value) << k;
        }
        bus->Scheduler().SetFeedbackValue(0x81, 0x0B0640);
        Transfer fixed(*bus, feedback, true, 1, c.size, 0);
        ASSERT_EQ(fixed.Wait(), STATUS_SUCCESS);
        EXPECT_EQ(fixed.data[0], 0x40);
        TearDown();
        KernelTest::SetUp();
    }
    Make(true);
    Transfer capture(*bus, in, true, 80, 156, 0);
    ASSERT_EQ(capture.Wait(), STATUS_SUCCESS);
    for (ULONG k = 0; k < 80; ++k) {
        EXPECT_EQ(capture.Iso().IsoPacket[k].Length, 72u) << k;
    }
    // A rate the clock does not offer is refused and changes nothing.
    EXPECT_NE(SetClock(50000), STATUS_SUCCESS);
    EXPECT_EQ(bus->Scheduler().ClockFrequency(9), 96000u);
}

// An asynchronous sink plays at its clock's rate once it holds its start level: fed at nominal, a clock 1 % fast
// runs it dry and one 1 % slow makes it overflow.
TEST_F(Uac2Schedule, AsynchronousSinkCountsUnderrunsAndOverruns)
{
    for (double ppm : {10000.0, -10000.0}) {
        SCOPED_TRACE(ppm);
        Make(true);
        bus->Scheduler().SetClockOffset(9, ppm);
        std::vector<std::unique_ptr<Transfer>> transfers;
        for (int i = 0; i < 60; ++i) {
            transfers.push_back(std::make_unique<Transfer>(*bus, out, false, 80, 72, 0));
            if (i >= 2) {
                ASSERT_EQ(transfers[i - 2]->Wait(), STATUS_SUCCESS);
            }
        }
        for (auto& t : transfers) {
            t->Wait();
        }
        const auto state = bus->Scheduler().SinkState(OUT_EP);
        EXPECT_TRUE(state.playing);
        EXPECT_EQ(state.frames, 60u * 960);
        EXPECT_EQ(state.underruns > 0, ppm > 0);
        EXPECT_EQ(state.overruns > 0, ppm < 0);
        TearDown();
        KernelTest::SetUp();
    }
}

// A sink that ran dry (a gap in the stream) fills to its start level again before it plays on, as a device
// does: the gap is one underrun, and a clock a little fast does not run it dry again at once.
TEST_F(Uac2Schedule, ASinkThatRanDryBuffersAfreshBeforeItPlaysOn)
{
    Make(true);
    bus->Scheduler().SetClockOffset(9, 1000);
    auto feed = [&](int transfers) {
        std::vector<std::unique_ptr<Transfer>> pending;
        for (int i = 0; i < transfers; ++i) {
            pending.push_back(std::make_unique<Transfer>(*bus, out, false, 80, 72, 0));
            if (i >= 2) {
                ASSERT_EQ(pending[i - 2]->Wait(), STATUS_SUCCESS);
            }
        }
        for (auto& t : pending) {
            t->Wait();
        }
    };
    feed(5);
    EXPECT_EQ(bus->Scheduler().SinkState(OUT_EP).underruns, 0u);
    kernel->Sleep(20);
    feed(30);
    const auto state = bus->Scheduler().SinkState(OUT_EP);
    EXPECT_EQ(state.underruns, 1u);
    EXPECT_GE(state.longestMissing, 10u * 96);
    EXPECT_TRUE(state.playing);
}

// A halted endpoint stalls its transfers until its pipe is reset; only a live pipe can be reset, and the plan can
// fail resets (the endpoint stays halted), the same ones for the same seed. The valid-alternate-settings control
// answers the settings the device calls valid at its clock's rate.
TEST_F(Uac2Schedule, HaltResetAndValidAlternateSettings)
{
    Make(true);
    bus->Scheduler().Halt(OUT_EP);
    Transfer stalled(*bus, out, false, 8, 72, 0);
    EXPECT_EQ(stalled.Wait(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stalled.Iso().IsoPacket[0].Status, USBD_STATUS_STALL_PID);
    bus->Scheduler().SetFaultPlan({7, 0, 0, {}, 1.0});
    _URB_PIPE_REQUEST refused{};
    refused.Hdr.Length = sizeof(refused);
    refused.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    refused.PipeHandle = out;
    EXPECT_EQ(bus->Process(reinterpret_cast<PURB>(&refused)), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(refused.Hdr.Status, USBD_STATUS_DEV_NOT_RESPONDING);
    EXPECT_TRUE(bus->Scheduler().Halted(OUT_EP));
    EXPECT_EQ(bus->Scheduler().Injected(OUT_EP).failedResets, 1u);
    // Half of them: which ones follows from the seed alone.
    std::vector<bool> outcomes[2];
    for (auto& outcome : outcomes) {
        bus->Scheduler().SetFaultPlan({11, 0, 0, {}, 0.5});
        for (int i = 0; i < 40; ++i) {
            outcome.push_back(ResetPipe(out) == STATUS_SUCCESS);
        }
    }
    EXPECT_EQ(outcomes[0], outcomes[1]);
    const auto succeeded = std::count(outcomes[1].begin(), outcomes[1].end(), true);
    EXPECT_GT(succeeded, 8);
    EXPECT_LT(succeeded, 32);
    bus->Scheduler().SetFaultPlan({});
    bus->Scheduler().Halt(OUT_EP);
    EXPECT_EQ(ResetPipe(out), STATUS_SUCCESS);
    EXPECT_FALSE(bus->Scheduler().Halted(OUT_EP));
    Transfer after(*bus, out, false, 8, 72, 0);
    EXPECT_EQ(after.Wait(), STATUS_SUCCESS);
    USBD_PIPE_HANDLE stale = out;
    bus->SelectInterface(1, 0, OUT_EP);
    EXPECT_EQ(ResetPipe(stale), STATUS_INVALID_PARAMETER);

    auto valid = [&](UCHAR interfaceNumber) {
        UCHAR data[5] = {};
        URB urb{};
        UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              USBD_TRANSFER_DIRECTION_IN, 0, 0x01, 0x0200, interfaceNumber, data, nullptr, 5, nullptr);
        const NTSTATUS status = bus->Process(&urb);
        return std::vector<UCHAR>(data, data + (NT_SUCCESS(status) ? urb.UrbControlVendorClassRequest.TransferBufferLength : 0));
    };
    EXPECT_EQ(valid(1), (std::vector<UCHAR>{1, 0x03}));
    bus->Scheduler().SetValidAlternates(1, [](uint8_t alternate, ULONG rate) { return alternate == 0 || rate != 96000; });
    EXPECT_EQ(valid(1), (std::vector<UCHAR>{1, 0x01}));
    EXPECT_EQ(SetClock(48000), STATUS_SUCCESS);
    EXPECT_EQ(valid(1), (std::vector<UCHAR>{1, 0x03}));
    EXPECT_TRUE(valid(7).empty());
}

// A 2.0 device imported from raw descriptors answers the common rates on its clock; the built-in 2.0 DAC is
// listed with its own.
TEST(Uac2Import, ClocksAnswerTheCommonRatesAndTheDacIsListed)
{
    platform::Kernel kernel;
    std::string error;
    sim::ProfileDevice device;
    device.usb = sim::LoadSysfsDevice(std::string(USBAUDIO_TEST_DATA) + "/realdev/uac2-dac-2d87-c002", true, &error);
    ASSERT_NE(device.usb, nullptr) << error;
    sim::InstallUnits(device);
    ASSERT_NE(device.audioControl2, nullptr);
    UCHAR data[2 + 12 * 8] = {};
    URB urb{};
    UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN, 0, 0x02, 0x0100, 5 << 8, data, nullptr, sizeof(data), nullptr);
    ASSERT_EQ(device.usb->Process(&urb, 0).status, STATUS_SUCCESS);
    ASSERT_EQ(data[0], 8);
    std::vector<uint32_t> rates;
    for (int i = 0; i < 8; ++i) {
        uint32_t r = 0;
        std::memcpy(&r, data + 2 + 12 * i, 4);
        rates.push_back(r);
    }
    EXPECT_EQ(rates, (std::vector<uint32_t>{44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000}));

    const sim::DeviceProfile* dac = sim::FindProfile("uac2-dac");
    ASSERT_NE(dac, nullptr);
    auto built = dac->make();
    EXPECT_EQ(built->audioControl2->Frequency(9), 44100u);
    EXPECT_TRUE(sim::IsUac2Device(*built->usb));
}

}  // namespace

// What a host controller refuses, each with its status: a transfer that breaks its pipe's stream of frames, an
// OUT packet longer than the setting's wMaxPacketSize, a high-speed transfer of a part of a frame, a pipe handle
// of a setting replaced since.
TEST_F(IsoSchedule, RefusesWhatAHostControllerRefuses)
{
    constexpr USBD_STATUS kBadStartFrame = USBD_STATUS_VALUE(0xC0000A00);
    struct Case {
        const char* name;
        bool highSpeed;
        ULONG packets;
        ULONG packetBytes;
        LONG startAfterFirst;  // the start frame against the end of a first transfer in flight (no first: 99)
        NTSTATUS status;
        USBD_STATUS usbd;
    } cases[] = {
        {"follows the first", false, 10, 192, 0, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
        {"overlaps the first", false, 10, 192, -5, STATUS_UNSUCCESSFUL, kBadStartFrame},
        {"leaves a gap", false, 10, 192, 2, STATUS_UNSUCCESSFUL, kBadStartFrame},
        {"packet over wMaxPacketSize", false, 10, 201, 99, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"part of a high-speed frame", true, 12, 24, 99, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"whole high-speed frames", true, 16, 24, 99, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        Make(c.highSpeed);
        const ULONG start = sim::FrameClock::Current() + 3;
        std::unique_ptr<Transfer> first;
        ULONG second = start;
        if (c.startAfterFirst != 99) {
            first = std::make_unique<Transfer>(*bus, out, false, 10, 192, start);
            second = start + 10 + c.startAfterFirst;
        }
        Transfer t(*bus, out, false, c.packets, c.packetBytes, second);
        EXPECT_EQ(t.Wait(), c.status) << c.name;
        EXPECT_EQ(t.Urb()->UrbHeader.Status, c.usbd) << c.name;
        if (c.status != STATUS_SUCCESS) {
            EXPECT_LT(t.completedAt, sim::FrameClock::StartOf(start)) << c.name << ": refused at once";
        }
        if (first) {
            EXPECT_EQ(first->Wait(), STATUS_SUCCESS) << c.name;
        }
        bus.reset();
    }
}

TEST_F(IsoSchedule, PipesFollowTheSelectedSetting)
{
    sim::DescriptorBuilder b;
    b.Device(0x0D8C, 0x0102)
        .Interface(0, 0, 0, 1, 1, 0)
        .Interface(1, 0, 0, 1, 2, 0)
        .Interface(1, 1, 1, 1, 2, 0)
        .Endpoint(0x01, 0x09, 100, 1)
        .Interface(1, 2, 1, 1, 2, 0)
        .Endpoint(0x01, 0x09, 200, 1);
    bus = std::make_unique<IsoBus>(b);
    USBD_PIPE_HANDLE small = bus->SelectInterface(1, 1, OUT_EP);
    Transfer tooLong(*bus, small, false, 4, 150, 0);
    EXPECT_EQ(tooLong.Wait(), STATUS_INVALID_PARAMETER) << "the first setting's 100 bytes hold";

    USBD_PIPE_HANDLE large = bus->SelectInterface(1, 2, OUT_EP);
    Transfer fits(*bus, large, false, 4, 150, 0);
    EXPECT_EQ(fits.Wait(), STATUS_SUCCESS) << "the selected setting's 200 bytes hold, not the first descriptor's";
    Transfer stale(*bus, small, false, 4, 50, 0);
    EXPECT_EQ(stale.Wait(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stale.Urb()->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);

    // Selecting the same setting again gives new handles too.
    USBD_PIPE_HANDLE again = bus->SelectInterface(1, 2, OUT_EP);
    Transfer replaced(*bus, large, false, 4, 50, 0);
    EXPECT_EQ(replaced.Wait(), STATUS_INVALID_PARAMETER);
    Transfer current(*bus, again, false, 4, 50, 0);
    EXPECT_EQ(current.Wait(), STATUS_SUCCESS);
}

// The bus takes the device model's lock before the schedule's: a rate change goes from the model to the schedule.
// The schedule asking the model while it holds its own lock is the inversion, and the lock-order check names it.
TEST_F(IsoSchedule, TheLockOrderCheckFindsTheBusLocksTakenTheOtherWay)
{
    platform::verifier::Capture capture;
    Make(false);
    SetRate(IN_EP, 48000);
    Transfer ordered(*bus, in, true, 2, 200, 0);
    ASSERT_EQ(ordered.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(capture.Count(platform::verifier::Violation::LockOrder), 0u);

    // A source signal runs under the schedule's lock; this one asks the model.
    sim::UsbDevice& device = bus->Device();
    USBD_PIPE_HANDLE pipe = in;
    bus->Scheduler().SetSource(IN_EP, 4, [&device, pipe](uint8_t*, ULONG, ULONG, uint64_t) {
        device.EndpointOfPipe(pipe);
    });
    Transfer inverted(*bus, in, true, 2, 200, 0);
    ASSERT_EQ(inverted.Wait(), STATUS_SUCCESS);
    ASSERT_EQ(capture.Count(platform::verifier::Violation::LockOrder), 1u);
    EXPECT_NE(capture.Reports()[0].text.find("machine lock"), std::string::npos) << capture.Reports()[0].text;
}
