// usbaudio-sim: plugs a simulated USB audio device into the simulated machine and shows what the driver makes
// of it (info), or streams a file through it (play, record).
#include <CLI/CLI.hpp>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>

#include "device_report.h"
#include "device_session.h"
#include "device_source.h"
#include "platform/host/kernel_host.h"
#include "machine/machine.h"

namespace {

constexpr int kExitBadInput = 2;
constexpr int kExitNotStarted = 3;

struct Common {
    std::string profile;
    std::string descriptors;
    std::vector<std::string> strings;
    std::vector<std::string> sets;
    std::string registry;
    std::string ini;
    std::string speed = "fast";
    bool verbose = false;
};

void AddDeviceOptions(CLI::App* app, Common& c)
{
    app->add_option("--device", c.profile, "built-in device profile (see: usbaudio-sim devices)");
    app->add_option("--descriptors", c.descriptors, "raw descriptors in the sysfs layout")->check(CLI::ExistingFile);
    app->add_option("--string", c.strings, "string descriptor INDEX=TEXT (repeatable)");
    app->add_option("--set", c.sets, "NODE=VALUE set through the control panel before streaming (repeatable)");
    app->add_option("--registry", c.registry, "load the machine's registry from FILE and save it back");
    app->add_option("--ini", c.ini, "the settings file the driver imports at start (placed as RX7731.INI in the "
                                    "machine's Windows folder)");
    app->add_option("--speed", c.speed, "realtime or fast")->check(CLI::IsMember({"realtime", "fast"}));
    app->add_flag("--verbose", c.verbose, "also print the driver's debug output");
}

int Fail(int code, const std::string& message)
{
    std::cerr << "usbaudio-sim: " << message << "\n";
    return code;
}

// The device and the machine it is plugged into, or an exit code.
struct Session {
    std::unique_ptr<sim::Machine> machine;
    std::unique_ptr<sim::ProfileDevice> device;
    std::string name;
};

int Open(const Common& c, Session* session)
{
    tool::DeviceChoice choice{c.profile, c.descriptors, {}};
    for (const auto& option : c.strings) {
        uint8_t index;
        std::u16string text;
        std::string error;
        if (!tool::ParseStringOption(option, &index, &text, &error)) {
            return Fail(kExitBadInput, error);
        }
        choice.strings[index] = text;
    }
    for (const auto& set : c.sets) {
        if (set.find('=') == std::string::npos || set.front() == '=') {
            return Fail(kExitBadInput, "--set wants NODE=VALUE, got '" + set + "'");
        }
    }
    sim::MachineOptions options;
    options.registryFile = c.registry;
    session->machine = std::make_unique<sim::Machine>(options);
    std::string error;
    session->device = tool::MakeDevice(choice, &session->name, &error);
    if (!session->device) {
        return Fail(kExitBadInput, error);
    }
    return 0;
}

void PrintDebugLog(const Common& c, sim::Machine& machine)
{
    if (c.verbose) {
        for (const auto& line : machine.Kernel().DebugLog()) {
            std::cerr << "dbg: " << line << (line.empty() || line.back() != '\n' ? "\n" : "");
        }
    }
}

// Starts the device in a machine of its own (the one Open made served only the descriptor walk) and applies
// the --set options through the control panel.
int StartDevice(const Common& c, Session& s, std::unique_ptr<tool::DeviceSession>* session)
{
    sim::MachineOptions options;
    options.registryFile = c.registry;
    // realtime: the machine's clock follows the host's, so a stream takes as long as it lasts; fast: virtual time.
    options.kernel.clock = c.speed == "realtime" ? platform::ClockMode::Realtime : platform::ClockMode::Virtual;
    s.machine.reset();
    *session = std::make_unique<tool::DeviceSession>(options, std::move(s.device));
    std::string error;
    if (!c.ini.empty() && !tool::PlaceWindowsFile((*session)->Machine(), c.ini, "RX7731.INI", &error)) {
        return Fail(kExitBadInput, error);
    }
    if (!(*session)->Start(&error)) {
        PrintDebugLog(c, (*session)->Machine());
        return Fail(kExitNotStarted, error);
    }
    for (const auto& set : c.sets) {
        const size_t eq = set.find('=');
        if (!(*session)->Set(set.substr(0, eq), set.substr(eq + 1), &error)) {
            return Fail(kExitBadInput, error);
        }
    }
    return 0;
}

// The report's endpoint (render or capture) named name, or the first one without a name; -1 when there is none.
// Wave filters come in the order of the device's streaming interfaces, as the report lists them.
int ChooseEndpoint(const nlohmann::json& report, const std::vector<platform::portcls::Subdevice>& filters, bool capture,
                   const std::string& name)
{
    for (size_t i = 0; i < report["endpoints"].size() && i < filters.size(); ++i) {
        const auto& e = report["endpoints"][i];
        if (e["capture"].get<bool>() != capture) {
            continue;
        }
        if (name.empty() || name == e["name"].get<std::string>() || name == platform::ToU8(filters[i].name)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// A started device and the wave filter of the endpoint to stream through.
struct Streaming {
    nlohmann::json report;
    std::unique_ptr<tool::DeviceSession> session;
    std::vector<platform::portcls::Subdevice> filters;
    int chosen = -1;
};

int OpenStreaming(const Common& c, bool capture, const std::string& endpointName, Streaming* st)
{
    Session s;
    if (int code = Open(c, &s)) {
        return code;
    }
    st->report = tool::DescribeDevice(*s.device->usb);
    if (st->report.contains("error")) {
        return Fail(kExitNotStarted, st->report["error"].get<std::string>());
    }
    if (int code = StartDevice(c, s, &st->session)) {
        return code;
    }
    st->filters = st->session->WaveFilters();
    st->chosen = ChooseEndpoint(st->report, st->filters, capture, endpointName);
    if (st->chosen < 0) {
        const std::string kind = capture ? "capture" : "render";
        return Fail(kExitBadInput, endpointName.empty() ? "the device has no " + kind + " endpoint"
                                                        : "no " + kind + " endpoint named '" + endpointName + "'");
    }
    return 0;
}

// Writes 16-bit little-endian interleaved PCM bytes as a WAV file.
int WriteWav(const std::string& path, int rate, int channels, const std::vector<uint8_t>& bytes)
{
    SF_INFO out{};
    out.samplerate = rate;
    out.channels = channels;
    out.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* o = sf_open(path.c_str(), SFM_WRITE, &out);
    if (!o) {
        return Fail(kExitBadInput, "cannot write " + path + ": " + sf_strerror(nullptr));
    }
    std::vector<short> frames(bytes.size() / 2);
    for (size_t i = 0; i < frames.size(); ++i) {
        frames[i] = static_cast<short>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    sf_writef_short(o, frames.data(), static_cast<sf_count_t>(frames.size() / channels));
    sf_close(o);
    return 0;
}

int Info(const Common& c, bool json, bool dot)
{
    Session s;
    if (int code = Open(c, &s)) {
        return code;
    }
    nlohmann::json report = tool::DescribeDevice(*s.device->usb);
    if (report.contains("error")) {
        // The driver would not start it: what the descriptor walk found is all there is to show.
        if (json) {
            std::cout << report.dump(2) << "\n";
        } else if (dot) {
            std::cout << tool::ReportDot(report);
        } else {
            std::cout << tool::ReportText(report);
        }
        PrintDebugLog(c, *s.machine);
        return kExitNotStarted;
    }
    std::unique_ptr<tool::DeviceSession> started;
    if (int code = StartDevice(c, s, &started)) {
        return code;
    }
    tool::DeviceSession& session = *started;
    const nlohmann::json running = session.Running();
    report["filters"] = running["filters"];
    report["registry"] = running["registry"];
    if (json) {
        std::cout << report.dump(2) << "\n";
    } else if (dot) {
        std::cout << tool::RunningDot(running);
    } else {
        std::cout << tool::ReportText(report) << tool::RunningText(running);
    }
    PrintDebugLog(c, session.Machine());
    return 0;
}

// Plays IN.wav through a render endpoint of the device in the machine and writes what the device's OUT
// endpoint received (the stream's lead of silence first) to the device output file.
int Play(const Common& c, const std::string& endpointName, const std::string& input, const std::string& deviceOutput)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(input.c_str(), SFM_READ, &info);
    if (!file) {
        return Fail(kExitBadInput, "cannot read " + input + ": " + sf_strerror(nullptr));
    }
    std::vector<short> samples(static_cast<size_t>(info.frames) * info.channels);
    sf_readf_short(file, samples.data(), info.frames);
    sf_close(file);
    std::vector<uint8_t> pcm(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        pcm[2 * i] = static_cast<uint8_t>(samples[i] & 0xFF);
        pcm[2 * i + 1] = static_cast<uint8_t>((samples[i] >> 8) & 0xFF);
    }

    Streaming st;
    if (int code = OpenStreaming(c, false, endpointName, &st)) {
        return code;
    }
    const nlohmann::json& report = st.report;
    tool::DeviceSession& session = *st.session;
    const auto& filters = st.filters;
    const int chosen = st.chosen;
    std::string error;
    const auto& usbEndpoints = report["endpoints"][chosen]["usbEndpoints"];
    if (usbEndpoints.empty()) {
        return Fail(kExitNotStarted, "the render endpoint has no USB endpoint");
    }
    const UCHAR address = static_cast<UCHAR>(std::stoul(usbEndpoints[0]["address"].get<std::string>(), nullptr, 16));
    // A long play shows its progress on one updating line when a person watches the terminal.
    const double seconds = static_cast<double>(info.frames) / std::max(info.samplerate, 1);
    const bool showProgress = isatty(STDOUT_FILENO) && (seconds >= 5 || c.speed == "realtime");
    if (showProgress) {
        session.progress = [seconds](double done) {
            std::printf("\rplaying %.1f / %.1f s (%3.0f%%)", done * seconds, seconds, done * 100);
            std::fflush(stdout);
        };
    }
    std::vector<uint8_t> received;
    const bool played = session.Play(filters[chosen], static_cast<WORD>(info.channels),
                                     static_cast<DWORD>(info.samplerate), 16, pcm, address, &received, &error);
    if (showProgress) {
        std::printf("\n");
    }
    if (!played) {
        return Fail(kExitBadInput, error);
    }
    std::cout << "played " << info.frames << " frames through \"" << report["endpoints"][chosen]["name"].get<std::string>()
              << "\"; the device received " << received.size() << " bytes\n";
    if (!deviceOutput.empty()) {
        if (int code = WriteWav(deviceOutput, info.samplerate, info.channels, received)) {
            return code;
        }
    }
    PrintDebugLog(c, session.Machine());
    return 0;
}

// Records from a capture endpoint of the device in the machine while the device's IN endpoint produces IN.wav
// (or, without one, a 1 kHz sine at -6 dBFS); OUT.wav holds what the audio engine read from the wave pin, the
// stream's lead first.
int Record(const Common& c, const std::string& endpointName, double seconds, const std::string& input,
           const std::string& output)
{
    Streaming st;
    if (int code = OpenStreaming(c, true, endpointName, &st)) {
        return code;
    }
    tool::DeviceSession& session = *st.session;
    const auto& endpoint = st.report["endpoints"][st.chosen];
    std::string error;
    if (endpoint["usbEndpoints"].empty() || endpoint["formats"].empty()) {
        return Fail(kExitNotStarted, "the capture endpoint has no USB endpoint or no format");
    }
    const UCHAR address =
        static_cast<UCHAR>(std::stoul(endpoint["usbEndpoints"][0]["address"].get<std::string>(), nullptr, 16));

    // The device's input decides the format when given; otherwise the endpoint's first 16-bit PCM format.
    int channels = 0;
    int rate = 0;
    std::vector<short> samples;
    if (!input.empty()) {
        SF_INFO info{};
        SNDFILE* file = sf_open(input.c_str(), SFM_READ, &info);
        if (!file) {
            return Fail(kExitBadInput, "cannot read " + input + ": " + sf_strerror(nullptr));
        }
        samples.resize(static_cast<size_t>(info.frames) * info.channels);
        sf_readf_short(file, samples.data(), info.frames);
        sf_close(file);
        channels = info.channels;
        rate = info.samplerate;
        if (seconds < 0) {
            seconds = static_cast<double>(info.frames) / rate;
        }
    } else {
        if (seconds < 0) {
            seconds = 5;
        }
        for (const auto& f : endpoint["formats"]) {
            if (f["bitsPerSample"] == 16 && f["subFormat"] == "PCM") {
                channels = f["channels"].get<int>();
                rate = f["samplesPerSec"].get<int>();
                break;
            }
        }
        if (channels == 0) {
            return Fail(kExitBadInput, "the capture endpoint has no 16-bit PCM format");
        }
        const size_t frames = static_cast<size_t>(seconds * rate);
        samples.resize(frames * channels);
        for (size_t i = 0; i < frames; ++i) {
            const short v = static_cast<short>(std::lround(16383.0 * std::sin(2 * M_PI * 1000.0 * double(i) / rate)));
            for (int ch = 0; ch < channels; ++ch) {
                samples[i * channels + ch] = v;
            }
        }
    }
    // The device's samples as the bus carries them, little-endian; silence once they run out.
    size_t offset = 0;
    auto signal = [&samples, &offset](uint8_t* data, ULONG bytes) {
        for (ULONG i = 0; i + 1 < bytes; i += 2) {
            const short v = offset < samples.size() ? samples[offset] : 0;
            ++offset;
            data[i] = static_cast<uint8_t>(v & 0xFF);
            data[i + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
        }
    };
    std::vector<uint8_t> captured;
    const ULONG ms = static_cast<ULONG>(std::lround(seconds * 1000));
    if (!session.Record(st.filters[st.chosen], static_cast<WORD>(channels), static_cast<DWORD>(rate), 16, ms, address,
                        signal, &captured, &error)) {
        return Fail(kExitBadInput, error);
    }
    if (int code = WriteWav(output, rate, channels, captured)) {
        return code;
    }
    std::cout << "recorded " << captured.size() / 2 / channels << " frames from \"" << endpoint["name"].get<std::string>()
              << "\" into " << output << "\n";
    PrintDebugLog(c, session.Machine());
    return 0;
}

// A stereo 16-bit sine at 48000 Hz, -6 dBFS, for the demo and for trying play.
int Tone(const std::string& path, double seconds, double frequency)
{
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        return Fail(kExitBadInput, "cannot write " + path + ": " + sf_strerror(nullptr));
    }
    const sf_count_t frames = static_cast<sf_count_t>(seconds * info.samplerate);
    std::vector<short> block(2 * 480);
    for (sf_count_t done = 0; done < frames;) {
        const sf_count_t n = std::min<sf_count_t>(480, frames - done);
        for (sf_count_t i = 0; i < n; ++i) {
            const double t = double(done + i) / info.samplerate;
            const short v = static_cast<short>(std::lround(16383.0 * std::sin(2 * M_PI * frequency * t)));
            block[2 * i] = v;
            block[2 * i + 1] = v;
        }
        sf_writef_short(file, block.data(), n);
        done += n;
    }
    sf_close(file);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"usbaudio-sim: the USB audio driver in a simulated machine"};
    app.require_subcommand(1);

    app.add_subcommand("devices", "list the built-in device profiles");

    Common infoOptions;
    bool json = false;
    bool dot = false;
    CLI::App* info = app.add_subcommand("info", "show what the driver makes of a device");
    AddDeviceOptions(info, infoOptions);
    auto* jsonFlag = info->add_flag("--json", json, "as JSON");
    info->add_flag("--dot", dot, "the topology as a Graphviz picture")->excludes(jsonFlag);

    Common playOptions;
    std::string endpoint, deviceOutput, input;
    CLI::App* play = app.add_subcommand("play", "play a WAV file through a render endpoint");
    AddDeviceOptions(play, playOptions);
    play->add_option("--endpoint", endpoint, "endpoint name (default: the first render endpoint)");
    play->add_option("--device-output", deviceOutput, "write what the device received to this WAV file");
    play->add_option("input", input, "the WAV file to play")->required();

    Common recordOptions;
    std::string deviceInput, output;
    double seconds = -1;  // unset: the device input's length, or 5 s of the generated signal
    CLI::App* record = app.add_subcommand("record", "record from a capture endpoint into a WAV file");
    AddDeviceOptions(record, recordOptions);
    record->add_option("--endpoint", endpoint, "endpoint name (default: the first capture endpoint)");
    record->add_option("--seconds", seconds, "how long to record (default: the device input's length, or 5)")->check(CLI::Range(0.0, 3600.0));
    record->add_option("--device-input", deviceInput, "what the device's microphone hears (WAV)");
    record->add_option("output", output, "the WAV file to write")->required();

    std::string toneFile;
    double toneSeconds = 2;
    double toneFrequency = 1000;
    CLI::App* tone = app.add_subcommand("tone", "write a test signal (stereo sine, 48000 Hz, 16 bits) to a WAV file");
    tone->add_option("--seconds", toneSeconds, "length")->check(CLI::Range(0.0, 3600.0));
    tone->add_option("--frequency", toneFrequency, "frequency in Hz")->check(CLI::Range(1.0, 24000.0));
    tone->add_option("output", toneFile, "the WAV file to write")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : kExitBadInput;
    }

    try {
        if (app.got_subcommand("devices")) {
            for (const auto& profile : sim::BuiltInProfiles()) {
                std::printf("%-10s %s\n", profile.name, profile.description);
            }
            return 0;
        }
        if (tone->parsed()) {
            return Tone(toneFile, toneSeconds, toneFrequency);
        }
        if (info->parsed()) {
            return Info(infoOptions, json, dot);
        }
        if (play->parsed()) {
            return Play(playOptions, endpoint, input, deviceOutput);
        }
        return Record(recordOptions, endpoint, seconds, deviceInput, output);
    } catch (const std::exception& e) {
        return Fail(1, e.what());
    }
}
