// usbaudio-sim asio: streams a file through the driver's ASIO interface with the simulated ASIO client in a user
// process of the machine, recording the capture rings meanwhile.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device_session.h"
#include "host_files.h"

namespace tool {

struct AsioRunResult {
    ULONG bufferFrames = 0;
    ULONG minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    ULONG inputLatency = 0, outputLatency = 0;
    PcmLayout ringLayout;             // the output ring's frames (and the device's)
    std::vector<uint8_t> captured;    // frames of the first input ring, as many as played
    PcmLayout captureLayout;
    std::vector<uint8_t> received;    // what the device's OUT endpoint received
    uint64_t runEvents = 0;
};

// Why a run failed: the device serves no ASIO endpoint, the user asked what the driver does not take (a sample
// form, rate or buffer size; more channels than the output ring carries; a device input of another layout than
// the capture ring's), or the stream stopped.
enum class AsioFailure { None, NoAsio, BadInput, Stream };

struct AsioRequest {
    PcmLayout layout;                 // of pcm: its rate and sample width choose the ASIO rate and sample type
    std::vector<uint8_t> pcm;
    std::string inputName;            // the file pcm comes from, for a message
    std::optional<ULONG> bufferFrames;  // none: the driver's preferred size
    UCHAR renderEndpoint = 0;
    UCHAR captureEndpoint = 0;        // 0: none
    // What the device's capture endpoint sends (silence when empty), and the layout it must have: the capture
    // ring's channels at the stream's rate and sample width.
    std::vector<uint8_t> deviceInput;
    PcmLayout deviceInputLayout;
    std::string deviceInputName;
    // The formats the driver offers on the render endpoint, for a message when ASIO refuses the stream's.
    std::vector<PinFormat> renderFormats;
    // Called as the share of the input played grows, ending at 1.
    std::function<void(double)> progress;
};

// The ASIO sample type that carries samples of the layout unchanged (16-bit 16, 24-bit 17, 32-bit 18), 0 when
// none does.
ULONG AsioSampleTypeFor(const PcmLayout& layout);

// Plays the request's samples through the first output ring and records as many frames from the first input
// ring. false with the reason and what kind of failure it was.
bool RunAsio(DeviceSession& session, const AsioRequest& request, AsioRunResult* result, AsioFailure* failure,
             std::string* error);

}  // namespace tool
