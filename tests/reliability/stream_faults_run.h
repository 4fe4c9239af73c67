// Streaming through bus faults: a device of a built-in profile, started by the driver, plays and records through
// the audio engine on its wave filters while the bus fails a fraction of the isochronous packets and halts one of
// the streaming endpoints every few seconds. The engine plays a frame counter and the device's source sends one;
// what reached the device and what the engine recorded are read back frame by frame: the counter must only go
// forward, and every place it jumps (audio lost) or pauses in silence is a gap, counted and measured. On the
// render side the bus frames the packets arrived in also give the time the device went without data.
// Shared by the reliability test and the benchmark.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clients/audio_engine.h"
#include "core/driver_entry.h"
#include "devices/device_profiles.h"
#include "machine/machine.h"
#include "platform/host/portcls_host.h"
#include "support/profile_plug.h"
#include "support/wave_format_builders.h"
#include "usb/frame_clock.h"
#include "usb/usb_physical_device.h"

namespace stream_faults {

// Gaps of one kind: how many, their lengths in ms.
struct Gaps {
    unsigned count = 0;
    double totalMs = 0;
    double longestMs = 0;
    void Add(double ms)
    {
        ++count;
        totalMs += ms;
        longestMs = std::max(longestMs, ms);
    }
};

// Frames of a fixed size holding a counter that runs from 1 and wraps past the largest value the frame holds
// (so no counted frame is silence); a frame of zeros is silence.
class FrameSequence {
public:
    FrameSequence(ULONG frameBytes, ULONG rate)
        : m_frameBytes(frameBytes), m_rate(rate),
          m_modulus(frameBytes >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * frameBytes)) - 1)
    {
    }
    // The counter value of frame index i (from 0).
    static uint64_t Value(uint64_t index, ULONG frameBytes)
    {
        const uint64_t modulus = frameBytes >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * frameBytes)) - 1;
        return index % modulus + 1;
    }
    static void Write(uint8_t* frame, uint64_t value, ULONG frameBytes)
    {
        for (ULONG b = 0; b < frameBytes; ++b) {
            frame[b] = b < 8 ? static_cast<uint8_t>(value >> (8 * b)) : 0;
        }
    }

    void Take(const uint8_t* data, size_t bytes)
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (size_t i = 0; i < bytes; ++i) {
            m_partial.push_back(data[i]);
            if (m_partial.size() == m_frameBytes) {
                Frame();
                m_partial.clear();
            }
        }
    }

    // Counted frames that arrived, frames that went backwards or repeated, audio lost and silence inserted; the
    // frames from the first counted one to the last, arrived or lost.
    uint64_t Counted() const { std::lock_guard<std::mutex> g(m_lock); return m_counted; }
    uint64_t Spanned() const { std::lock_guard<std::mutex> g(m_lock); return m_counted + m_lostFrames; }
    uint64_t OutOfOrder() const { std::lock_guard<std::mutex> g(m_lock); return m_outOfOrder; }
    Gaps Lost() const { std::lock_guard<std::mutex> g(m_lock); return m_lost; }
    Gaps Silence() const { std::lock_guard<std::mutex> g(m_lock); return m_silence; }

private:
    void Frame()
    {
        uint64_t v = 0;
        for (ULONG b = 0; b < m_frameBytes && b < 8; ++b) {
            v |= static_cast<uint64_t>(m_partial[b]) << (8 * b);
        }
        if (v == 0) {
            m_silent += m_last != 0 ? 1 : 0;  // the lead before the first counted frame is not a gap
            return;
        }
        if (m_silent != 0) {
            m_silence.Add(Ms(m_silent));
            m_silent = 0;
        }
        if (m_last != 0) {
            const uint64_t expected = m_last % m_modulus + 1;
            const uint64_t skipped = (v + m_modulus - expected) % m_modulus;
            if (v == m_last || skipped > m_modulus / 2) {
                ++m_outOfOrder;
            } else if (skipped != 0) {
                m_lost.Add(Ms(skipped));
                m_lostFrames += skipped;
            }
        }
        m_last = v;
        ++m_counted;
    }
    double Ms(uint64_t frames) const { return 1000.0 * static_cast<double>(frames) / m_rate; }

    const ULONG m_frameBytes;
    const ULONG m_rate;
    const uint64_t m_modulus;
    mutable std::mutex m_lock;
    std::vector<uint8_t> m_partial;
    uint64_t m_last = 0;
    uint64_t m_silent = 0;
    uint64_t m_counted = 0;
    uint64_t m_lostFrames = 0;
    uint64_t m_outOfOrder = 0;
    Gaps m_lost;
    Gaps m_silence;
};

// The bus frames an OUT endpoint received data in: every run of frames without any is a gap of that many ms.
class Arrivals {
public:
    void Take(ULONG frame)
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_any && static_cast<int32_t>(frame - m_last) > 1) {
            m_gaps.Add(static_cast<double>(frame - m_last - 1));
        }
        if (!m_any || static_cast<int32_t>(frame - m_last) > 0) {
            m_last = frame;
        }
        m_any = true;
    }
    Gaps Outages() const { std::lock_guard<std::mutex> g(m_lock); return m_gaps; }
    ULONG Last() const { std::lock_guard<std::mutex> g(m_lock); return m_last; }

private:
    mutable std::mutex m_lock;
    bool m_any = false;
    ULONG m_last = 0;
    Gaps m_gaps;
};

// One device and what it streams: the profile, its endpoints and the engine's formats.
struct Setup {
    std::string profile;
    UCHAR out;             // render data endpoint
    UCHAR in;              // capture data endpoint
    std::vector<UCHAR> stalled;  // the endpoints that halt in turn
    ULONG rate;
    WORD renderChannels, captureChannels, bits;
};

inline const Setup& Headset()
{
    static const Setup s{"headset", 0x01, 0x82, {0x01, 0x82}, 48000, 2, 1, 16};
    return s;
}

// The feedback endpoint 0x81 halts in turn with the data endpoints.
inline const Setup& Uac2Dac()
{
    static const Setup s{"uac2-dac", 0x01, 0x82, {0x01, 0x81, 0x82}, 48000, 2, 2, 24};
    return s;
}

// The faults run for ms of machine time, then the streams run on for tailMs without any (the last stall falls
// at the end of the faults).
struct Options {
    int64_t ms = 60000;
    int64_t tailMs = 1000;
    double packetErrors = 0.01;
    int64_t stallEveryMs = 3000;
    uint64_t seed = 25;
};

// What one run showed.
struct Report {
    NTSTATUS renderOpen = STATUS_UNSUCCESSFUL, captureOpen = STATUS_UNSUCCESSFUL;
    NTSTATUS renderStart = STATUS_UNSUCCESSFUL, captureStart = STATUS_UNSUCCESSFUL;
    uint64_t renderFrames = 0, captureFrames = 0;  // counted frames that arrived
    uint64_t captureSpanned = 0;                   // recorded or lost, from the first recorded frame to the last
    uint64_t renderOutOfOrder = 0, captureOutOfOrder = 0;
    Gaps renderLost, renderSilence, renderOutages, captureLost, captureSilence;
    uint64_t failedPackets = 0;
    unsigned stalls = 0;
    std::vector<unsigned> stallsPerEndpoint;
    unsigned recoveries = 0;        // the streams' error recoveries ("Error_ErrorOccur" pairs)
    std::vector<std::string> failedRecoveries;  // the recoveries that did not end in success
    unsigned portCycles = 0;
    unsigned pipeResets = 0;
    bool captureRanBackwards = false, renderRanBackwards = false;
    int64_t renderQuietAtEndMs = 0;  // machine ms since the device last received data, at the end
    sim::IsoScheduler::SinkStats sink;  // the render sink's FIFO (asynchronous devices)
    NTSTATUS unplug = STATUS_UNSUCCESSFUL;
};

inline std::string Describe(const char* what, const Gaps& g)
{
    char line[160];
    std::snprintf(line, sizeof line, "%s: %u gaps, %.1f ms in all, longest %.1f ms", what, g.count, g.totalMs,
                  g.longestMs);
    return line;
}

inline std::string Describe(const Setup& setup, const Report& r)
{
    std::string s = "[" + setup.profile + "] ";
    char line[320];
    std::snprintf(line, sizeof line,
                  "%llu failed packets, %u stalls, %u recoveries, %u pipe resets, %u port cycles\n",
                  static_cast<unsigned long long>(r.failedPackets), r.stalls, r.recoveries, r.pipeResets,
                  r.portCycles);
    s += line;
    s += "  " + Describe("render, device without data", r.renderOutages) + "\n";
    s += "  " + Describe("render, audio lost", r.renderLost) + "\n";
    s += "  " + Describe("render, silence inserted", r.renderSilence) + "\n";
    s += "  " + Describe("capture, audio lost", r.captureLost) + "\n";
    s += "  " + Describe("capture, silence inserted", r.captureSilence) + "\n";
    std::snprintf(line, sizeof line,
                  "  render %llu frames arrived, capture %llu frames recorded; device FIFO ran dry %u times "
                  "(%.1f ms missing, longest %.1f ms)\n",
                  static_cast<unsigned long long>(r.renderFrames), static_cast<unsigned long long>(r.captureFrames),
                  r.sink.underruns,
                  1000.0 * static_cast<double>(r.sink.missing) / setup.rate,
                  1000.0 * static_cast<double>(r.sink.longestMissing) / setup.rate);
    s += line;
    return s;
}

// Plugs the profile's device into the machine (the driver loaded), streams both ways for the options' machine
// time under the fault plan, stops, unplugs; the machine must be fresh.
inline Report Run(sim::Machine& machine, const Setup& setup, const Options& options)
{
    Report r;
    std::unique_ptr<sim::ProfileDevice> profile;
    std::unique_ptr<sim::UsbPhysicalDevice> bus;
    sim::PluggedDevice* plugged = PlugProfile(machine, setup.profile, profile, bus);
    if (plugged == nullptr || plugged->state != sim::DeviceState::Started) {
        return r;
    }
    PDEVICE_OBJECT fdo = plugged->pdo->AttachedDevice;
    std::u16string render, capture;
    for (const auto& s : platform::portcls::Subdevices(fdo)) {
        if (IsEqualGUID(s.portClass, CLSID_PortWaveCyclic)) {
            (s.name.find(u"In") != std::u16string::npos ? capture : render) = s.name;
        }
    }
    const ULONG renderFrame = setup.renderChannels * setup.bits / 8;
    const ULONG captureFrame = setup.captureChannels * setup.bits / 8;
    FrameSequence arrived(renderFrame, setup.rate);
    FrameSequence recorded(captureFrame, setup.rate);
    Arrivals arrivals;
    sim::IsoScheduler& iso = bus->Iso();
    iso.SetFramedSink(setup.out, [&](ULONG frame, const uint8_t* data, ULONG bytes) {
        arrived.Take(data, bytes);
        if (bytes != 0) {
            arrivals.Take(frame);
        }
    });
    iso.SetSource(setup.in, captureFrame, [](uint8_t* data, ULONG frames, ULONG bytesPerFrame, uint64_t index) {
        for (ULONG f = 0; f < frames; ++f) {
            FrameSequence::Write(data + f * bytesPerFrame, FrameSequence::Value(index + f, bytesPerFrame),
                                 bytesPerFrame);
        }
    });
    machine.Kernel().ClearDebugLog();
    {
        sim::AudioEngine player(machine.Kernel());
        sim::AudioEngine recorder(machine.Kernel());
        uint64_t next = 0;
        r.renderOpen = player.Open(fdo, render, KsPinFormat(setup.renderChannels, setup.rate, setup.bits), {},
                                   [&](UCHAR* data, size_t bytes) {
                                       for (size_t i = 0; i + renderFrame <= bytes; i += renderFrame) {
                                           FrameSequence::Write(data + i, FrameSequence::Value(next++, renderFrame),
                                                                renderFrame);
                                       }
                                   });
        r.captureOpen = recorder.Open(fdo, capture, KsPinFormat(setup.captureChannels, setup.rate, setup.bits), {});
        if (NT_SUCCESS(r.renderOpen) && NT_SUCCESS(r.captureOpen)) {
            r.renderStart = player.Start();
            r.captureStart = recorder.Start();
            iso.SetFaultPlan({options.seed, options.packetErrors, options.stallEveryMs * 10000, setup.stalled});
            machine.Kernel().Sleep(static_cast<ULONG>(options.ms));
            iso.SetFaultPlan({});
            machine.Kernel().Sleep(static_cast<ULONG>(options.tailMs));
            r.renderQuietAtEndMs = static_cast<int32_t>(sim::FrameClock::Current() - arrivals.Last());
            r.sink = iso.SinkState(setup.out);
            r.renderRanBackwards = player.RanBackwards();
            r.captureRanBackwards = recorder.RanBackwards();
            player.Stop();
            recorder.Stop();
            const std::vector<UCHAR> captured = recorder.Captured();
            recorded.Take(captured.data(), captured.size());
        }
    }
    for (UCHAR ep : {setup.out, setup.in}) {
        r.failedPackets += iso.Injected(ep).failedPackets;
    }
    for (UCHAR ep : setup.stalled) {
        r.stallsPerEndpoint.push_back(iso.Injected(ep).stalls);
        r.stalls += r.stallsPerEndpoint.back();
        r.pipeResets += iso.PipeResets(ep);
    }
    r.portCycles = bus->PortCycles();
    for (const std::string& line : machine.Kernel().DebugLog()) {
        const std::string prefix = "Error_ErrorOccur ntStatus = ";
        if (line.rfind(prefix, 0) == 0) {
            ++r.recoveries;
            if (std::strtoul(line.c_str() + prefix.size(), nullptr, 16) != 0) {
                r.failedRecoveries.push_back(line);
            }
        }
    }
    r.renderFrames = arrived.Counted();
    r.renderOutOfOrder = arrived.OutOfOrder();
    r.renderLost = arrived.Lost();
    r.renderSilence = arrived.Silence();
    r.renderOutages = arrivals.Outages();
    r.captureFrames = recorded.Counted();
    r.captureSpanned = recorded.Spanned();
    r.captureOutOfOrder = recorded.OutOfOrder();
    r.captureLost = recorded.Lost();
    r.captureSilence = recorded.Silence();
    r.unplug = machine.Unplug(plugged);
    bus.reset();
    return r;
}

}  // namespace stream_faults
