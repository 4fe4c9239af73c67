// One ASIO buffer period's work (8 channels of 24-bit samples at 48 kHz, 20 ms, one transfer per millisecond, a
// double-buffered ring so the period wraps) beside memcpy of the same bytes: the ring copies alone in both
// directions, and the whole receiver of the device object as the streams drive it (for each transfer the render
// message with its slot lookup, ring lock, copy and published position, then the finished-transfer message that
// counts it and sets the run event).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "asio/asio_ring.h"
#include "core/usb_audio_device.h"
#include "platform/host/kernel_host.h"
#include "stream/iusb_stream_control.h"

namespace {

constexpr ULONG kChannels = 8;
constexpr ULONG kBytesPerSample = 3;
constexpr ULONG kFramesPerMs = 48;
constexpr ULONG kPeriodMs = 20;
constexpr ULONG kPacketBytes = kFramesPerMs * kChannels * kBytesPerSample;
constexpr ULONG kPeriodBytes = kPacketBytes * kPeriodMs;
constexpr ULONG kRingBytes = 2 * kPeriodBytes;

void RingCopies(benchmark::State& state, AsioRingDirection direction)
{
    std::vector<UCHAR> ring(kRingBytes, 0x5A);
    std::vector<UCHAR> packets(kPeriodBytes, 0xA5);
    volatile ULONG position = kRingBytes - kPeriodBytes / 2;  // the period straddles the ring's end
    for (auto _ : state) {
        position = kRingBytes - kPeriodBytes / 2;
        for (ULONG p = 0; p < kPeriodMs; ++p) {
            AsioRingCopy(ring.data(), kRingBytes, &position, packets.data() + p * kPacketBytes, kPacketBytes,
                         direction);
        }
        benchmark::DoNotOptimize(ring.data());
        benchmark::DoNotOptimize(packets.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kPeriodBytes);
}

void BM_AsioRenderPeriod(benchmark::State& state) { RingCopies(state, AsioRingDirection::ToPacket); }
void BM_AsioCapturePeriod(benchmark::State& state) { RingCopies(state, AsioRingDirection::FromPacket); }

void BM_MemcpyPeriod(benchmark::State& state)
{
    std::vector<UCHAR> ring(kRingBytes, 0x5A);
    std::vector<UCHAR> packets(kPeriodBytes, 0xA5);
    for (auto _ : state) {
        std::memcpy(packets.data(), ring.data(), kPeriodBytes);
        benchmark::DoNotOptimize(packets.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kPeriodBytes);
}

// The device object with one running ASIO render stream of the period's format and ring.
class ReceiverDevice : public CUsbAudioDevice {
public:
    ReceiverDevice() : CUsbAudioDevice(nullptr) {}
    void Arm(StreamClient* client, AsioClient* owner, PKEVENT run)
    {
        m_AsioSlots = static_cast<AsioStreamSlot*>(
            ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(AsioStreamSlot), USB_DESCRIPTOR_TAG));
        m_pAsioRings = static_cast<AsioBufferHeader*>(
            ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(AsioBufferHeader), USB_DESCRIPTOR_TAG));
        RtlZeroMemory(m_AsioSlots, sizeof(AsioStreamSlot));
        RtlZeroMemory(m_pAsioRings, sizeof(AsioBufferHeader));
        m_AsioSlotCount = 1;
        auto* buffer = static_cast<AsioBufferHeader*>(
            ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(AsioBufferHeader) + kRingBytes, ASIO_TAG));
        RtlFillMemory(buffer, sizeof(AsioBufferHeader) + kRingBytes, 0x5A);
        m_AsioSlots[0].Buffer = buffer;
        m_AsioSlots[0].Client = client;
        m_pAsioRings[0] = AsioBufferHeader{1, 0, kChannels, 0, kRingBytes, 0, 0, 0, 1, 0};
        owner->RunEvent = run;
        m_pAsioOwner = owner;
    }
    void Rewind() { m_pAsioRings[0].Position = kRingBytes - kPeriodBytes / 2; }
    void Disarm() { m_pAsioOwner = nullptr; }
};

void BM_AsioReceiverPeriod(benchmark::State& state)
{
    platform::Kernel kernel;
    KEVENT run;
    KeInitializeEvent(&run, NotificationEvent, FALSE);
    StreamClient client{};
    client.Running = TRUE;
    AsioClient owner{};
    auto* device = new (NonPagedPoolNx, USB_AUDIO_DEVICE_TAG) ReceiverDevice();
    device->AddRef();
    device->Arm(&client, &owner, &run);
    std::vector<UCHAR> packets(kPeriodBytes, 0xA5);
    StreamEngineMessage render{};
    render.Owner = &client;
    render.Type = STREAM_ENGINE_MSG_RENDER;
    StreamEngineMessage done{};
    done.Owner = &client;
    done.Type = STREAM_ENGINE_MSG_PACKET_DONE;
    done.PacketDone.Bytes = kPacketBytes;
    for (auto _ : state) {
        device->Rewind();
        for (ULONG p = 0; p < kPeriodMs; ++p) {
            render.Buffer.Data = packets.data() + p * kPacketBytes;
            render.Buffer.Length = kPacketBytes;
            CUsbAudioDevice::AsioEngineCallback(device, &render, nullptr);
            CUsbAudioDevice::AsioEngineCallback(device, &done, nullptr);
        }
        benchmark::DoNotOptimize(packets.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kPeriodBytes);
    device->Disarm();
    device->Release();
}

}  // namespace

BENCHMARK(BM_AsioReceiverPeriod);
BENCHMARK(BM_AsioRenderPeriod);
BENCHMARK(BM_AsioCapturePeriod);
BENCHMARK(BM_MemcpyPeriod);
BENCHMARK_MAIN();
