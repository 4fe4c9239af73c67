#include "asio_command.h"

#include <algorithm>
#include <cstring>

#include "clients/asio_client.h"
#include "machine/user_process.h"

namespace tool {

ULONG AsioSampleTypeFor(const PcmLayout& layout)
{
    if (layout.isFloat) {
        return 0;
    }
    switch (layout.bits) {
    case 16: return 16;
    case 24: return 17;
    case 32: return 18;
    default: return 0;
    }
}

bool RunAsio(DeviceSession& session, const PcmLayout& layout, const std::vector<uint8_t>& pcm, ULONG bufferFrames,
             UCHAR renderEndpoint, UCHAR captureEndpoint, std::function<void(uint8_t*, ULONG)> signal,
             AsioRunResult* result, bool* noAsio, std::string* error)
{
    *noAsio = false;
    const std::u16string link = sim::AsioClient::FindInterface(session.PhysicalDevice());
    if (link.empty()) {
        *noAsio = true;
        *error = "the device has no endpoint the driver serves to ASIO";
        return false;
    }
    const ULONG sampleType = AsioSampleTypeFor(layout);
    if (sampleType == 0) {
        *error = "ASIO carries 16, 24 and 32-bit integer samples; the file has " + LayoutText(layout);
        return false;
    }
    if (captureEndpoint != 0) {
        session.Bus().Iso().SetSource(captureEndpoint, 0, [signal](uint8_t* data, ULONG count, ULONG frameBytes, uint64_t) {
            signal(data, count * frameBytes);
        });
    }
    sim::UserProcess process(session.Machine().Kernel(), "asio host", platform::ProcessBits::Bits64);
    sim::AsioClient client(process);
    NTSTATUS status = client.Open(link);
    auto failed = [&](const char* step) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
        *error = std::string("the ASIO ") + step + " failed with " + text;
        return false;
    };
    if (!NT_SUCCESS(status)) {
        return failed("open");
    }
    sim::AsioClientSettings settings;
    settings.sampleType = sampleType;
    settings.sampleRate = layout.rate;
    settings.bufferFrames = bufferFrames;
    if (!NT_SUCCESS(status = client.Configure(settings))) {
        return failed("set-up");
    }
    result->bufferFrames = client.BufferFrames();
    result->minimum = client.BufferSizes().Minimum;
    result->maximum = client.BufferSizes().Maximum;
    result->preferred = client.BufferSizes().Preferred;
    result->granularity = client.BufferSizes().Granularity;
    result->inputLatency = client.Latencies().Input;
    result->outputLatency = client.Latencies().Output;
    if (!NT_SUCCESS(status = client.CreateBuffers())) {
        return failed("create-buffers request");
    }
    // The first output ring plays the file; the first input ring is recorded.
    int output = -1;
    int input = -1;
    const auto& rings = client.Rings();
    for (size_t i = 0; i < rings.size(); ++i) {
        if (rings[i].created.Direction == 0 && output < 0 && rings[i].view != nullptr) {
            output = static_cast<int>(i);
        } else if (rings[i].created.Direction == 1 && input < 0 && rings[i].view != nullptr) {
            input = static_cast<int>(i);
        }
    }
    if (output < 0) {
        *error = "the driver created no output ring";
        return false;
    }
    const ULONG sampleBytes = layout.bits / 8;
    const size_t frames = pcm.size() / layout.BlockAlign();
    result->ringLayout = layout;
    result->ringLayout.channels = rings[output].created.Channels;
    result->ringLayout.channelMask = 0;
    result->captureLayout = layout;
    result->captureLayout.channels = input >= 0 ? rings[input].created.Channels : layout.channels;
    result->captureLayout.channelMask = 0;
    // The file's frames, then 200 ms of silence so the last of them leaves the rings.
    const size_t tail = layout.rate / 5;
    size_t played = 0;
    const size_t wantCaptured = frames * result->captureLayout.BlockAlign();
    auto fill = [&](size_t ring, UCHAR* dst, ULONG bytes) {
        const ULONG frameBytes = rings[ring].frameBytes;
        std::memset(dst, 0, bytes);
        if (static_cast<int>(ring) != output) {
            return;
        }
        for (ULONG at = 0; at + frameBytes <= bytes; at += frameBytes, ++played) {
            if (played >= frames) {
                continue;
            }
            const unsigned channels = std::min<unsigned>(layout.channels, rings[ring].created.Channels);
            std::memcpy(dst + at, pcm.data() + played * layout.BlockAlign(), channels * sampleBytes);
        }
    };
    auto drain = [&](size_t ring, const UCHAR* src, ULONG bytes) {
        if (static_cast<int>(ring) == input && result->captured.size() < wantCaptured) {
            result->captured.insert(result->captured.end(), src,
                                    src + std::min<size_t>(bytes, wantCaptured - result->captured.size()));
        }
    };
    if (!NT_SUCCESS(status = client.Start())) {
        return failed("start");
    }
    result->runEvents = client.Stream(fill, drain, [&] {
        return played >= frames + tail && (input < 0 || result->captured.size() >= wantCaptured);
    });
    client.Stop();
    client.DisposeBuffers();
    client.Close();
    process.Exit();
    if (played < frames + tail) {
        *error = "the stream stopped after " + std::to_string(std::min(played, frames)) + " of " +
                 std::to_string(frames) + " frames";
        return false;
    }
    result->received = session.Bus().Iso().SinkBytes(renderEndpoint);
    return true;
}

}  // namespace tool
