/*
 * Plays a PCM buffer through the driver's ASIO interface from a simulated 64-bit user process, and
 * records the first input ring while it plays. RunAsio first checks that the device serves ASIO
 * and that the sample form has an ASIO type. When a capture endpoint is given, it installs an
 * isochronous source that feeds the request's device input. It then opens the client, configures
 * it, creates buffers and starts it, in that order, and turns each refusal into a failure kind and
 * a message naming what the driver does take. The stream runs on three callbacks: fill writes the
 * file's frames and then silence, drain appends the input ring to the result, and a third reports
 * progress and decides when to stop. Teardown runs before the OUT endpoint's received bytes are
 * read.
 */
#include "asio_command.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "clients/asio_client.h"
#include "asio/asio_requests.h"
#include "machine/user_process.h"
#include "platform/ntstatus.h"

namespace tool {

// A float layout gets 0 whatever its width, and so does any integer width other than 16, 24 or 32;
// RunAsio refuses both as BadInput.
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

namespace {

// "44100, 48000"
std::string Join(const std::set<ULONG>& values)
{
    // The set iterates in ascending order without duplicates, so {48000, 44100} gives "44100,
    // 48000", and an empty set gives "".
    std::string text;
    for (ULONG v : values) {
        text += (text.empty() ? "" : ", ") + std::to_string(v);
    }
    return text;
}

// "16-bit at 44100, 48000 Hz; 24-bit at 48000 Hz": the integer forms ASIO can stream in the formats offered.
std::string AsioFormsText(const std::vector<PinFormat>& offered)
{
    std::string text;
    // A format counts only when its valid bits equal its container width: a 24-in-32 format is
    // listed under neither 24 nor 32.
    for (unsigned bits : {16u, 24u, 32u}) {
        std::set<ULONG> rates;
        for (const PinFormat& f : offered) {
            if (!f.isFloat && f.bits == bits && f.validBits == bits) {
                rates.insert(f.rate);
            }
        }
        if (!rates.empty()) {
            text += (text.empty() ? "" : "; ") + std::to_string(bits) + "-bit at " + Join(rates) + " Hz";
        }
    }
    return text.empty() ? "no integer format" : text;
}

}  // namespace

bool RunAsio(DeviceSession& session, const AsioRequest& request, AsioRunResult* result, AsioFailure* failure,
             std::string* error)
{
    const PcmLayout& layout = request.layout;
    // fail stores both the kind and the message and returns false, so every early exit below is a
    // single `return fail(...)`; failure is reset to None first, so a run that succeeds leaves it
    // None.
    auto fail = [&](AsioFailure kind, const std::string& why) {
        *failure = kind;
        *error = why;
        return false;
    };
    *failure = AsioFailure::None;
    const std::u16string link = sim::AsioClient::FindInterface(session.PhysicalDevice());
    if (link.empty()) {
        return fail(AsioFailure::NoAsio, "the device has no endpoint the driver serves to ASIO");
    }
    const ULONG sampleType = AsioSampleTypeFor(layout);
    if (sampleType == 0) {
        return fail(AsioFailure::BadInput,
                    "ASIO carries 16, 24 and 32-bit integer samples; the file has " + LayoutText(layout));
    }
    // With captureEndpoint 0 no source is installed, and the device's IN side is left as the bus
    // provides it.
    if (request.captureEndpoint != 0) {
        const std::vector<uint8_t>* heard = &request.deviceInput;
        // The offset lives in a shared_ptr so that every call of the stored callback advances one
        // counter; heard points into the request, which must stay alive while the source can be
        // called.
        auto offset = std::make_shared<size_t>(0);
        session.Bus().Iso().SetSource(request.captureEndpoint, 0,
                                      [heard, offset](uint8_t* data, ULONG count, ULONG frameBytes, uint64_t) {
                                          // Each call asks for count frames: what is left of the
                                          // input is copied and the rest is zeroed. With 1000
                                          // bytes left and 4 frames of 384 bytes asked, 1000 bytes
                                          // are copied and 536 are zeroed; once offset passes the
                                          // end, n is 0 and every call gives silence.
                                          const ULONG bytes = count * frameBytes;
                                          const size_t n = std::min<size_t>(
                                              bytes, heard->size() - std::min(*offset, heard->size()));
                                          if (n != 0) {
                                              std::memcpy(data, heard->data() + *offset, n);
                                          }
                                          std::memset(data + n, 0, bytes - n);
                                          *offset += bytes;
                                      });
    }
    sim::UserProcess process(session.Machine().Kernel(), "asio host", platform::ProcessBits::Bits64);
    sim::AsioClient client(process);
    NTSTATUS status = client.Open(link);
    // status is captured by reference, so refused reports whichever call last assigned it.
    auto refused = [&](const char* step) {
        return fail(AsioFailure::Stream, std::string("the driver refused the ASIO ") + step + ": " + StatusText(status));
    };
    if (!NT_SUCCESS(status)) {
        return refused("open");
    }
    sim::AsioClientSettings settings;
    settings.sampleType = sampleType;
    settings.sampleRate = layout.rate;
    settings.bufferFrames = request.bufferFrames.value_or(0);  // 0: the driver's preferred size
    // When configuration is refused, each standard rate is probed so that a rate the driver does
    // not run (BadInput) can be told apart from any other refusal (Stream).
    if (!NT_SUCCESS(status = client.Configure(settings))) {
        // What the driver takes instead: the rates its ASIO streams can all run at.
        std::set<ULONG> rates;
        for (ULONG rate : kStandardRates) {
            ULONG asked = rate;
            if (NT_SUCCESS(client.Request(IOCTL_ASIO_CAN_SAMPLE_RATE, &asked, sizeof asked, nullptr, 0))) {
                rates.insert(rate);
            }
        }
        // If the file's rate is among those accepted, the rate is not the cause, so the refusal is
        // reported as a set-up failure.
        if (rates.count(layout.rate) != 0) {
            return refused("set-up");
        }
        return fail(AsioFailure::BadInput, "ASIO refused " + std::to_string(layout.rate) +
                                               " Hz; the device's ASIO streams run at " +
                                               (rates.empty() ? std::string("no rate the tool knows") : Join(rates) + " Hz"));
    }
    result->bufferFrames = client.BufferFrames();
    result->minimum = client.BufferSizes().Minimum;
    result->maximum = client.BufferSizes().Maximum;
    result->preferred = client.BufferSizes().Preferred;
    result->granularity = client.BufferSizes().Granularity;
    result->inputLatency = client.Latencies().Input;
    result->outputLatency = client.Latencies().Output;
    const ULONG asked = request.bufferFrames.value_or(0);
    // The size is checked only when --buffer was given: it must lie in [minimum, maximum] and be
    // minimum plus a multiple of granularity, and a granularity of 0 sets no step. With 64..2048
    // in steps of 32, 96 passes and 100 fails, since (100-64)%32 is 4.
    if (request.bufferFrames && (asked < result->minimum || asked > result->maximum ||
                                 (result->granularity > 0 && (asked - result->minimum) % result->granularity != 0))) {
        return fail(AsioFailure::BadInput,
                    "--buffer " + std::to_string(asked) + ": the driver takes " + std::to_string(result->minimum) +
                        " to " + std::to_string(result->maximum) + " frames at " + std::to_string(layout.rate) +
                        " Hz" +
                        (result->granularity > 1 ? " in steps of " + std::to_string(result->granularity) : "") +
                        " (preferred " + std::to_string(result->preferred) + ")");
    }
    if (!NT_SUCCESS(status = client.CreateBuffers())) {
        // STATUS_NO_MATCH is the one refusal blamed on the input; the message then lists the
        // integer forms the render endpoint offers.
        if (status == STATUS_NO_MATCH) {
            return fail(AsioFailure::BadInput, "ASIO has no " + std::to_string(layout.bits) + "-bit stream at " +
                                                   std::to_string(layout.rate) +
                                                   " Hz on this device (it refused the buffers); the render "
                                                   "endpoint offers " +
                                                   AsioFormsText(request.renderFormats));
        }
        return refused("buffers");
    }
    // The first output ring plays the file; the first input ring is recorded.
    int output = -1;
    int input = -1;
    const auto& rings = client.Rings();
    // Direction 0 is taken as output and 1 as input; rings without a mapped view are skipped, and
    // only the first ring of each direction is kept.
    for (size_t i = 0; i < rings.size(); ++i) {
        if (rings[i].created.Direction == 0 && output < 0 && rings[i].view != nullptr) {
            output = static_cast<int>(i);
        } else if (rings[i].created.Direction == 1 && input < 0 && rings[i].view != nullptr) {
            input = static_cast<int>(i);
        }
    }
    if (output < 0) {
        return fail(AsioFailure::Stream, "the driver created no output ring");
    }
    // The file's channels go to the ring's first channels unchanged: a file of more than it carries is refused.
    if (layout.channels > rings[output].created.Channels) {
        return fail(AsioFailure::BadInput, request.inputName + " (" + LayoutText(layout) + ") has more channels " +
                                               "than the device's ASIO output ring takes: " +
                                               std::to_string(rings[output].created.Channels));
    }
    // Integer division drops a trailing partial frame.
    const size_t frames = request.pcm.size() / layout.BlockAlign();
    // The rings carry whole samples at the stream's rate and width, with no speaker positions.
    result->ringLayout = {rings[output].created.Channels, layout.rate, layout.bits, false, 0, 0};
    result->captureLayout = result->ringLayout;
    // Without an input ring, the capture layout takes the file's channel count.
    result->captureLayout.channels = input >= 0 ? rings[input].created.Channels : layout.channels;
    // The device's input goes through the capture ring unchanged: it must have the ring's layout.
    const PcmLayout& heard = request.deviceInputLayout;
    // This check applies only when a device input was supplied.
    if (!request.deviceInput.empty() &&
        (input < 0 || heard.channels != result->captureLayout.channels || heard.rate != layout.rate ||
         heard.bits != layout.bits || heard.isFloat)) {
        return fail(AsioFailure::BadInput,
                    request.deviceInputName + " (" + LayoutText(heard) + ") is not what the device's capture " +
                        (input < 0 ? std::string("side gives: it has no ASIO input")
                                   : "endpoint gives through ASIO: " + LayoutText(result->captureLayout)));
    }
    // The file's frames, then 200 ms of silence so the last of them leaves the rings.
    const size_t tail = layout.rate / 5;
    size_t played = 0;
    double reported = 0;
    // Capture stops at as many frames as the file has; the tail is not recorded.
    const size_t wantCaptured = frames * result->captureLayout.BlockAlign();
    // Every buffer is zeroed first, so input rings and slots past the file's end stay silent. Each
    // output frame slot advances played even after the file is used up, so played also counts the
    // tail. Only BlockAlign bytes go into each slot: a 6-byte stereo 24-bit frame in a 24-byte
    // ring frame leaves 18 bytes at zero.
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
            std::memcpy(dst + at, request.pcm.data() + played * layout.BlockAlign(), layout.BlockAlign());
        }
    };
    auto drain = [&](size_t ring, const UCHAR* src, ULONG bytes) {
        // The last buffer is cut so that captured never exceeds wantCaptured.
        if (static_cast<int>(ring) == input && result->captured.size() < wantCaptured) {
            result->captured.insert(result->captured.end(), src,
                                    src + std::min<size_t>(bytes, wantCaptured - result->captured.size()));
        }
    };
    if (!NT_SUCCESS(status = client.Start())) {
        return refused("start");
    }
    result->runEvents = client.Stream(fill, drain, [&] {
        // Progress is reported when it grows by at least 1% or reaches 1.0, and never twice for
        // one value. With frames + tail = 10000 and 150 played, 0.015 is reported, and the next
        // report needs at least 0.025.
        const double done = std::min(1.0, static_cast<double>(played) / static_cast<double>(frames + tail));
        if (request.progress && (done >= reported + 0.01 || done == 1.0) && done > reported) {
            reported = done;
            request.progress(done);
        }
        // Streaming ends once the file and its tail have been played and, when an input ring
        // exists, enough frames have been captured.
        return played >= frames + tail && (input < 0 || result->captured.size() >= wantCaptured);
    });
    // Teardown runs in reverse order of set-up and happens before the outcome is judged, so a
    // stalled stream is also closed.
    client.Stop();
    client.DisposeBuffers();
    client.Close();
    process.Exit();
    if (played < frames + tail) {
        // min(played, frames) keeps the silent tail out of the count shown.
        return fail(AsioFailure::Stream, "the stream stopped after " + std::to_string(std::min(played, frames)) +
                                             " of " + std::to_string(frames) + " frames");
    }
    result->received = session.Bus().Iso().SinkBytes(request.renderEndpoint);
    return true;
}

}  // namespace tool
