// usbaudio-sim asio: streams a file through the driver's ASIO interface with the simulated ASIO client in a user
// process of the machine, recording the capture rings meanwhile.
#pragma once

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

// The ASIO sample type that carries samples of the layout unchanged (16-bit 16, 24-bit 17, 32-bit 18), 0 when
// none does.
ULONG AsioSampleTypeFor(const PcmLayout& layout);

// Plays pcm (of layout) through the first output ring and records as many frames from the first input ring, with
// buffers of bufferFrames (0: the driver's preferred size). signal feeds the device's capture endpoint. false
// with the reason; *noAsio tells that the device serves no ASIO endpoint.
bool RunAsio(DeviceSession& session, const PcmLayout& layout, const std::vector<uint8_t>& pcm, ULONG bufferFrames,
             UCHAR renderEndpoint, UCHAR captureEndpoint, std::function<void(uint8_t*, ULONG)> signal,
             AsioRunResult* result, bool* noAsio, std::string* error);

}  // namespace tool
