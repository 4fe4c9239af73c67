// The audio engine through a wave pin of the real WaveCyclic port, the wave miniport and its stream, over a
// double of the USB stream whose transfers a device takes as the bus does: 5 ms transfers, three in flight.
// Render reaches the device byte-exact after the stream's lead of silence; capture arrives without a gap; the
// position never runs back and never passes the data really moved by more than one transfer.
#include <gtest/gtest.h>

#include <algorithm>

#include "clients/audio_engine.h"
#include "driver/filters/usb_stream_double.h"
#include "filters/miniport_wave_cyclic.h"
#include "platform/host/ks_filter.h"
#include "platform/host/wave_port.h"
#include "support/kernel_fixture.h"
#include "transfer_device.h"
#include "wave_port_rig.h"

using namespace wave_fakes;

namespace {

constexpr ULONG FRAME = 4;       // 16-bit stereo
constexpr ULONG TRANSFER = 960;  // 5 ms at 48 kHz

// Frame k of the counting pattern holds k + 1, little-endian: no frame is silence.
void Count(UCHAR* data, size_t bytes, ULONG& frame)
{
    for (size_t i = 0; i + FRAME <= bytes; i += FRAME, ++frame) {
        const ULONG v = frame + 1;
        std::memcpy(data + i, &v, FRAME);
    }
}

// Where the counting pattern is broken in `bytes`, or -1.
long FirstBreak(const std::vector<UCHAR>& bytes, size_t from)
{
    ULONG expected = 1;
    for (size_t i = from; i + FRAME <= bytes.size(); i += FRAME, ++expected) {
        ULONG v;
        std::memcpy(&v, bytes.data() + i, FRAME);
        if (v != expected) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

class AudioEngineRun : public KernelTest, protected WavePortRig {
protected:
    void Build(ULONG capture) { WavePortRig::Build(capture, 48000); }
    void TearDown() override
    {
        StopDevice();
        engine.reset();
        device.reset();
        ReleaseRig();
        KernelTest::TearDown();
    }
    // The bus side: three 5 ms transfers in flight while the wave client runs.
    void StartDevice(Service service = Service::Any)
    {
        device = std::make_unique<TransferDevice>(*kernel, usb, 48000, FRAME, service);
        device->Start();
    }
    // The device stops taking transfers; what it played is kept.
    void StopDevice()
    {
        if (device != nullptr) {
            device->Stop();
            sink = device->Heard();
        }
    }

    std::unique_ptr<sim::AudioEngine> engine;
    std::unique_ptr<TransferDevice> device;
    std::vector<UCHAR> sink;
};

}  // namespace

TEST_F(AudioEngineRun, PlaysACountingPatternByteExact)
{
    Build(0);
    engine = std::make_unique<sim::AudioEngine>(*kernel);
    ULONG frame = 0;
    ASSERT_EQ(engine->Open(port, KsPinFormat(2, 48000, 16), {}, [&](UCHAR* d, size_t n) { Count(d, n, frame); }),
              STATUS_SUCCESS);
    StartDevice();
    ASSERT_EQ(engine->Start(), STATUS_SUCCESS);
    kernel->Sleep(1000);
    StopDevice();
    const ULONGLONG positionBytes = engine->PositionBytes();
    engine->Stop();

    // The stream's lead (5 ms x 3 transfers) is read from the buffer's end before any data: silence.
    const size_t lead = 48 * FRAME * 5 * 3;
    ASSERT_GT(sink.size(), 190000u) << "about a second reached the device";
    for (size_t i = 0; i < lead; ++i) {
        ASSERT_EQ(sink[i], 0) << "byte " << i << " of the lead";
    }
    EXPECT_EQ(FirstBreak(sink, lead), -1);
    EXPECT_FALSE(engine->RanBackwards());
    EXPECT_LE(positionBytes, sink.size() + TRANSFER) << "never past the data moved by more than one transfer";
    EXPECT_GE(positionBytes + 3 * TRANSFER + 48 * FRAME * 5, sink.size());
}

TEST_F(AudioEngineRun, RecordsTheDeviceSourceWithoutAGap)
{
    Build(1);
    engine = std::make_unique<sim::AudioEngine>(*kernel);
    ASSERT_EQ(engine->Open(port, KsPinFormat(2, 48000, 16), {}), STATUS_SUCCESS);
    StartDevice();
    ASSERT_EQ(engine->Start(), STATUS_SUCCESS);
    kernel->Sleep(1000);
    StopDevice();
    engine->Stop();
    const std::vector<UCHAR> captured = engine->Captured();
    ASSERT_GT(captured.size(), 180000u);
    EXPECT_EQ(FirstBreak(captured, 0), -1);
    EXPECT_FALSE(engine->RanBackwards());
}

TEST_F(AudioEngineRun, PinsOpenOnlyWithAFormatOfTheirRanges)
{
    Build(0);
    std::unique_ptr<platform::ks::WavePin> pin;
    std::vector<UCHAR> format = KsPinFormat(2, 48000, 16);
    auto* f = reinterpret_cast<KSDATAFORMAT*>(format.data());
    f->SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    EXPECT_EQ(platform::ks::WavePin::Open(port, 0, f, &pin), STATUS_NO_MATCH);
    f->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    EXPECT_EQ(platform::ks::WavePin::Open(port, 1, f, &pin), STATUS_INVALID_PARAMETER) << "the bridge pin";

    // With an attribute list asking for RAW.
    format.resize(104 + 8 + 40);
    f = reinterpret_cast<KSDATAFORMAT*>(format.data());
    f->Flags = KSDATAFORMAT_ATTRIBUTES;
    KSMULTIPLE_ITEM head{48, 1};
    std::memcpy(format.data() + 104, &head, sizeof head);
    KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE mode{};
    mode.AttributeHeader = {40, 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
    mode.SignalProcessingMode = AUDIO_SIGNALPROCESSINGMODE_RAW;
    std::memcpy(format.data() + 112, &mode, sizeof mode);
    ASSERT_EQ(platform::ks::WavePin::Open(port, 0, f, &pin), STATUS_SUCCESS);
    EXPECT_EQ(pin->BufferSize(), 9600u);
    EXPECT_EQ(pin->FramingSize(), 1920u);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(usb->log, (std::vector<std::string>{"register 3 5x3", "open", "run 102"}));
    pin.reset();
    EXPECT_EQ(usb->log.back(), "unregister");

    // The port's intersection: a wildcard range gets the endpoint's own format.
    KSDATARANGE_AUDIO client{};
    client.DataRange.FormatSize = sizeof client;
    client.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    client.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    client.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WILDCARD;
    std::vector<UCHAR> result;
    ASSERT_EQ(platform::ks::IntersectFormat(port, 0, &client.DataRange, &result), STATUS_SUCCESS);
    ASSERT_EQ(result.size(), 104u);
    const auto* w = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(result.data());
    EXPECT_EQ(w->WaveFormatExt.Format.nSamplesPerSec, 48000u);
    ASSERT_EQ(platform::ks::WavePin::Open(port, 0, reinterpret_cast<const KSDATAFORMAT*>(result.data()), &pin),
              STATUS_SUCCESS);
}

// The client stops writing, then writes again: once the device has played what it wrote, the port silences the
// buffer through the miniport stream, so the device hears silence rather than the buffer's old contents coming
// round again; the last of what the client wrote, which the stream may not have read yet when its position has
// passed it, is still heard, and so is all it writes when it comes back. Each order of the port's service and
// the stream's next read.
class AudioEngineUnderrun : public AudioEngineRun, public testing::WithParamInterface<Service> {};

TEST_P(AudioEngineUnderrun, PlaysSilenceNotTheOldBufferAndAllTheClientWrote)
{
    Build(0);
    std::unique_ptr<platform::ks::WavePin> pin;
    std::vector<UCHAR> format = KsPinFormat(2, 48000, 16);
    ASSERT_EQ(platform::ks::WavePin::Open(port, 0, reinterpret_cast<KSDATAFORMAT*>(format.data()), &pin),
              STATUS_SUCCESS);
    // Four transfers of one byte value; what the pin then holds that the port has not moved yet.
    auto write = [&](UCHAR value) {
        const std::vector<UCHAR> written(4 * TRANSFER, value);
        ULONG queued = 0;
        EXPECT_EQ(pin->Request(IOCTL_KS_WRITE_STREAM, const_cast<UCHAR*>(written.data()),
                               static_cast<ULONG>(written.size()), nullptr, 0, &queued),
                  STATUS_SUCCESS);
        return queued;
    };
    EXPECT_EQ(write(0x55), 4 * TRANSFER);  // stopped: nothing moves yet
    StartDevice(GetParam());
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    kernel->Sleep(300);  // six turns of the 50 ms buffer
    write(0x66);
    kernel->Sleep(300);
    StopDevice();
    EXPECT_EQ(std::count(sink.begin(), sink.end(), 0x55), 4 * TRANSFER);
    EXPECT_EQ(std::count(sink.begin(), sink.end(), 0x66), 4 * TRANSFER);
    pin.reset();
}

INSTANTIATE_TEST_SUITE_P(ServiceOrders, AudioEngineUnderrun, testing::ValuesIn(SERVICE_ORDERS),
                         [](const testing::TestParamInfo<Service>& info) { return ServiceName(info.param); });

// The pin's requests as its file hands them: the state one step at a time, the position in bytes of the stream,
// and a new format only while the pin is stopped and only from the pin's ranges.
TEST_F(AudioEngineRun, PinRequestsMoveTheStateAndSetTheFormatOnlyWhenStopped)
{
    Build(0);
    std::unique_ptr<platform::ks::WavePin> pin;
    std::vector<UCHAR> format = KsPinFormat(2, 48000, 16);
    ASSERT_EQ(platform::ks::WavePin::Open(port, 0, reinterpret_cast<KSDATAFORMAT*>(format.data()), &pin),
              STATUS_SUCCESS);
    ULONG returned = 0;
    KSPROPERTY dataFormat{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET};
    KSPROPERTY state{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    KSPROPERTY position{KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET};
    auto request = [&](KSPROPERTY& p, void* value, ULONG size) {
        return pin->Request(IOCTL_KS_PROPERTY, &p, sizeof(p), value, size, &returned);
    };
    EXPECT_EQ(request(dataFormat, format.data(), static_cast<ULONG>(format.size())), STATUS_SUCCESS);
    std::vector<UCHAR> other = format;
    reinterpret_cast<KSDATAFORMAT*>(other.data())->SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    EXPECT_EQ(request(dataFormat, other.data(), static_cast<ULONG>(other.size())), STATUS_NO_MATCH);
    EXPECT_EQ(request(dataFormat, format.data(), sizeof(KSDATAFORMAT) - 1), STATUS_INVALID_PARAMETER);

    StartDevice();
    for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
        ASSERT_EQ(request(state, &s, sizeof(s)), STATUS_SUCCESS);
    }
    EXPECT_EQ(pin->State(), KSSTATE_RUN);
    EXPECT_EQ(request(dataFormat, format.data(), static_cast<ULONG>(format.size())), STATUS_INVALID_DEVICE_STATE);
    kernel->Sleep(100);
    KSAUDIO_POSITION at{};
    ASSERT_EQ(request(position, &at, sizeof(at)), STATUS_SUCCESS);
    EXPECT_EQ(returned, sizeof(at));
    EXPECT_GT(at.PlayOffset, pin->BufferSize()) << "the stream's bytes, not the place in the buffer";
    EXPECT_LE(at.PlayOffset, 100u * 192 + TRANSFER);
    EXPECT_EQ(request(position, &at, 8), STATUS_BUFFER_TOO_SMALL);
    StopDevice();
    KSSTATE stop = KSSTATE_STOP;
    ASSERT_EQ(request(state, &stop, sizeof(stop)), STATUS_SUCCESS);
    EXPECT_EQ(request(dataFormat, format.data(), static_cast<ULONG>(format.size())), STATUS_SUCCESS);
    pin.reset();
}
