// usbaudio-sim: plugs a simulated USB audio device into the simulated machine and shows what the driver makes
// of it (info), or streams a file through it (play, record).
#include <CLI/CLI.hpp>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "asio_command.h"
#include "device_report.h"
#include "device_session.h"
#include "device_source.h"
#include "endpoint_format.h"
#include "host_files.h"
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
    app->add_option("--set", c.sets, "NODE=VALUE set through the control panel before streaming (repeatable): volume=DB, mute=0|1, "
                                  "and on a 7250 device virtualiser=0|1, virtualiser.room=0-2, virtualiser.flag=N, "
                                  "mixdown=0|1");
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

// The registry file: one that exists must load (it is never written over when it does not), and the path must
// take the machine's registry when the command ends.
int CheckRegistryFile(const Common& c)
{
    if (c.registry.empty()) {
        return 0;
    }
    std::string error;
    if (!tool::CheckWritablePath(c.registry, &error)) {
        return Fail(kExitBadInput, "--registry " + error);
    }
    sim::MachineOptions options;
    options.registryFile = c.registry;
    sim::Machine machine(options);
    if (!machine.RegistryError().empty()) {
        return Fail(kExitBadInput, "--registry " + c.registry + ": " + machine.RegistryError() +
                                       "; the file is left as it is");
    }
    return 0;
}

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
    if (int code = CheckRegistryFile(c)) {
        return code;
    }
    // This machine serves only the descriptor walk: it neither reads nor writes the registry file.
    session->machine = std::make_unique<sim::Machine>();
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
    if (!(*session)->Machine().RegistryError().empty()) {
        return Fail(kExitBadInput, "--registry " + c.registry + ": " + (*session)->Machine().RegistryError());
    }
    if (!c.ini.empty() && !tool::PlaceWindowsFile((*session)->Machine(), c.ini, "RX7731.INI", &error)) {
        return Fail(kExitBadInput, error);
    }
    if (!(*session)->Start(&error)) {
        PrintDebugLog(c, (*session)->Machine());
        return Fail(kExitNotStarted, error);
    }
    for (const auto& set : c.sets) {
        const size_t eq = set.find('=');
        std::string applied;
        if (!(*session)->Set(set.substr(0, eq), set.substr(eq + 1), &applied, &error)) {
            return Fail(kExitBadInput, error);
        }
        if (!applied.empty()) {
            std::cerr << "usbaudio-sim: " << applied << "\n";
        }
    }
    return 0;
}

// The end of a command on a started device: the registry goes back to its file.
int Finish(const Common& c, tool::DeviceSession& session)
{
    PrintDebugLog(c, session.Machine());
    if (!c.registry.empty() && !session.Machine().SaveRegistry()) {
        return Fail(kExitBadInput, "--registry " + c.registry + ": the registry could not be saved");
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
    UCHAR address = 0;  // the endpoint's isochronous data endpoint

    const nlohmann::json& Endpoint() const { return report["endpoints"][chosen]; }
    std::string Name() const { return Endpoint()["name"].get<std::string>(); }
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
    const std::string kind = capture ? "capture" : "render";
    if (st->chosen < 0) {
        return Fail(kExitBadInput, endpointName.empty() ? "the device has no " + kind + " endpoint"
                                                        : "no " + kind + " endpoint named '" + endpointName + "'");
    }
    const auto& usb = st->Endpoint()["usbEndpoints"];
    if (usb.empty()) {
        return Fail(kExitNotStarted, "the " + kind + " endpoint has no USB endpoint");
    }
    st->address = static_cast<UCHAR>(std::stoul(usb[0]["address"].get<std::string>(), nullptr, 16));
    return 0;
}

// The endpoint's format that carries the file's samples unchanged; exit 2 listing the offered ones otherwise.
int ChooseFormat(const Streaming& st, const std::string& file, const tool::PcmLayout& layout, tool::PinFormat* format)
{
    const auto offered = tool::OfferedFormats(st.Endpoint());
    if (!tool::ChooseFormat(offered, layout, format)) {
        return Fail(kExitBadInput, file + " (" + tool::LayoutText(layout) + ") fits no format of the endpoint \"" +
                                       st.Name() + "\", which offers:" + tool::OfferedFormatsText(offered));
    }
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
    // Once on the bus a 2.0 device also answers for its AudioStreaming interfaces (which alternate settings serve
    // a rate of raw data): the endpoints are described again as the driver found them.
    report = tool::DescribeDevice(*session.Device().usb);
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
    return Finish(c, session);
}

// Plays IN.wav through a render endpoint of the device in the machine, in the endpoint's format that carries
// its samples unchanged, and writes what the device's OUT endpoint received (the stream's lead of silence first)
// to the device output file.
int Play(const Common& c, const std::string& endpointName, const std::string& input, const std::string& deviceOutput)
{
    tool::PcmLayout layout;
    std::vector<uint8_t> pcm;
    std::string error;
    if (!tool::ReadWav(input, &layout, &pcm, &error)) {
        return Fail(kExitBadInput, error);
    }
    if (!deviceOutput.empty() && !tool::CheckWritablePath(deviceOutput, &error)) {
        return Fail(kExitBadInput, error);
    }
    Streaming st;
    if (int code = OpenStreaming(c, false, endpointName, &st)) {
        return code;
    }
    tool::PinFormat format;
    if (int code = ChooseFormat(st, input, layout, &format)) {
        return code;
    }
    tool::DeviceSession& session = *st.session;
    const size_t frames = pcm.size() / layout.BlockAlign();
    // A long play shows its progress on one updating line when a person watches the terminal.
    const double seconds = static_cast<double>(frames) / layout.rate;
    const bool showProgress = isatty(STDOUT_FILENO) && (seconds >= 5 || c.speed == "realtime");
    if (showProgress) {
        session.progress = [seconds](double done) {
            std::printf("\rplaying %.1f / %.1f s (%3.0f%%)", done * seconds, seconds, done * 100);
            std::fflush(stdout);
        };
    }
    std::vector<uint8_t> received;
    const bool played = session.Play(st.filters[st.chosen], format, pcm, st.address, &received, &error);
    if (showProgress) {
        std::printf("\n");
    }
    if (!played) {
        return Fail(kExitBadInput, error);
    }
    std::cout << "played " << frames << " frames (" << tool::FormatText(format) << ") through \"" << st.Name()
              << "\"; the device received " << received.size() << " bytes\n";
    if (!deviceOutput.empty() && !tool::WriteWav(deviceOutput, format.DeviceLayout(), received, &error)) {
        return Fail(kExitBadInput, error);
    }
    return Finish(c, session);
}

// Records S seconds (exactly S x rate frames) from a capture endpoint of the device in the machine while the
// device's IN endpoint sends IN.wav (in the endpoint's format that carries it unchanged), or, without one, a
// 1 kHz sine at -6 dBFS in the endpoint's first format; OUT.wav holds what the audio engine read from the pin.
int Record(const Common& c, const std::string& endpointName, double seconds, const std::string& input,
           const std::string& output)
{
    std::string error;
    tool::PcmLayout layout;
    std::vector<uint8_t> samples;
    if (!input.empty() && !tool::ReadWav(input, &layout, &samples, &error)) {
        return Fail(kExitBadInput, error);
    }
    if (!tool::CheckWritablePath(output, &error)) {
        return Fail(kExitBadInput, error);
    }
    Streaming st;
    if (int code = OpenStreaming(c, true, endpointName, &st)) {
        return code;
    }
    tool::PinFormat format;
    if (!input.empty()) {
        if (int code = ChooseFormat(st, input, layout, &format)) {
            return code;
        }
        if (seconds < 0) {
            seconds = static_cast<double>(samples.size() / layout.BlockAlign()) / layout.rate;
        }
    } else {
        const auto offered = tool::OfferedFormats(st.Endpoint());
        if (offered.empty()) {
            return Fail(kExitBadInput, "the capture endpoint \"" + st.Name() + "\" offers no PCM format");
        }
        format = offered.front();
        if (seconds < 0) {
            seconds = 5;
        }
    }
    const tool::PcmLayout device = format.Layout();
    const size_t sampleBytes = device.bits / 8;
    // What the device's microphone hears, as the bus carries it: the file's samples, then silence; or the sine.
    size_t offset = 0;
    uint64_t produced = 0;
    auto signal = [&](uint8_t* data, ULONG bytes) {
        if (!input.empty()) {
            const size_t n = std::min<size_t>(bytes, samples.size() - std::min(offset, samples.size()));
            std::memcpy(data, samples.data() + offset, n);
            std::memset(data + n, device.bits == 8 && !device.isFloat ? 0x80 : 0, bytes - n);
            offset += bytes;
            return;
        }
        for (ULONG i = 0; i + device.BlockAlign() <= bytes; i += device.BlockAlign(), ++produced) {
            const double v = 0.5 * std::sin(2 * M_PI * 1000.0 * double(produced) / device.rate);
            for (unsigned ch = 0; ch < device.channels; ++ch) {
                tool::EncodeSample(device, v, data + i + ch * sampleBytes);
            }
        }
    };
    const size_t frames = static_cast<size_t>(std::llround(seconds * device.rate));
    std::vector<uint8_t> captured;
    if (!st.session->Record(st.filters[st.chosen], format, frames, st.address, signal, &captured, &error)) {
        return Fail(kExitBadInput, error);
    }
    if (!tool::WriteWav(output, device, captured, &error)) {
        return Fail(kExitBadInput, error);
    }
    std::cout << "recorded " << frames << " frames (" << tool::FormatText(format) << ") from \"" << st.Name()
              << "\" into " << output << "\n";
    return Finish(c, *st.session);
}

// Plays IN.wav through the driver's ASIO interface (its rate and sample width choose the rate and sample type)
// and records as many frames of the capture rings into OUT.wav; the device's capture endpoint sends DEVIN.wav
// (silence without one), and DEV.wav gets what the device's render endpoint received.
int Asio(const Common& c, ULONG bufferFrames, const std::string& deviceOutput, const std::string& deviceInput,
         const std::string& input, const std::string& output)
{
    std::string error;
    tool::PcmLayout layout;
    std::vector<uint8_t> pcm;
    if (!tool::ReadWav(input, &layout, &pcm, &error)) {
        return Fail(kExitBadInput, error);
    }
    tool::PcmLayout heardLayout;
    std::vector<uint8_t> heard;
    if (!deviceInput.empty() && !tool::ReadWav(deviceInput, &heardLayout, &heard, &error)) {
        return Fail(kExitBadInput, error);
    }
    for (const std::string* path : {&output, &deviceOutput}) {
        if (!path->empty() && !tool::CheckWritablePath(*path, &error)) {
            return Fail(kExitBadInput, error);
        }
    }
    Streaming st;
    if (int code = OpenStreaming(c, false, "", &st)) {
        return code;
    }
    UCHAR captureEndpoint = 0;
    int capture = ChooseEndpoint(st.report, st.filters, true, "");
    if (capture >= 0 && !st.report["endpoints"][capture]["usbEndpoints"].empty()) {
        captureEndpoint = static_cast<UCHAR>(
            std::stoul(st.report["endpoints"][capture]["usbEndpoints"][0]["address"].get<std::string>(), nullptr, 16));
    }
    size_t offset = 0;
    auto signal = [&heard, &offset](uint8_t* data, ULONG bytes) {
        const size_t n = std::min<size_t>(bytes, heard.size() - std::min(offset, heard.size()));
        if (n != 0) {
            std::memcpy(data, heard.data() + offset, n);
        }
        std::memset(data + n, 0, bytes - n);
        offset += bytes;
    };
    tool::AsioRunResult result;
    bool noAsio = false;
    if (!tool::RunAsio(*st.session, layout, pcm, bufferFrames, st.address, captureEndpoint, signal, &result, &noAsio,
                       &error)) {
        return Fail(noAsio ? kExitNotStarted : kExitBadInput, error);
    }
    std::cout << "ASIO buffer sizes: minimum " << result.minimum << ", maximum " << result.maximum << ", preferred "
              << result.preferred << ", granularity " << result.granularity << " samples; using " << result.bufferFrames
              << "\nASIO latencies: input " << result.inputLatency << ", output " << result.outputLatency
              << " samples\nplayed " << pcm.size() / layout.BlockAlign() << " frames (" << tool::LayoutText(layout)
              << ") through ASIO in " << result.runEvents << " run events; recorded "
              << result.captured.size() / std::max(1u, result.captureLayout.BlockAlign()) << " frames into " << output
              << "\n";
    if (!tool::WriteWav(output, result.captureLayout, result.captured, &error)) {
        return Fail(kExitBadInput, error);
    }
    if (!deviceOutput.empty()) {
        std::vector<uint8_t> received = result.received;
        received.resize(received.size() / result.ringLayout.BlockAlign() * result.ringLayout.BlockAlign());
        if (!tool::WriteWav(deviceOutput, result.ringLayout, received, &error)) {
            return Fail(kExitBadInput, error);
        }
    }
    return Finish(c, *st.session);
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

    Common asioOptions;
    ULONG asioBuffer = 0;
    std::string asioDeviceOutput, asioDeviceInput, asioInput, asioOutput;
    CLI::App* asio = app.add_subcommand("asio", "play and record through the driver's ASIO interface");
    AddDeviceOptions(asio, asioOptions);
    asio->add_option("--buffer", asioBuffer, "ASIO buffer size in frames (default: the driver's preferred size)");
    asio->add_option("--device-output", asioDeviceOutput, "write what the device received to this WAV file");
    asio->add_option("--device-input", asioDeviceInput, "what the device's input hears (WAV)");
    asio->add_option("input", asioInput, "the WAV file to play")->required();
    asio->add_option("output", asioOutput, "the WAV file to record into")->required();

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
            int width = 0;
            for (const auto& profile : sim::BuiltInProfiles()) {
                width = std::max(width, static_cast<int>(std::strlen(profile.name)));
            }
            for (const auto& profile : sim::BuiltInProfiles()) {
                std::printf("%-*s %s\n", width, profile.name, profile.description);
            }
            return 0;
        }
        if (tone->parsed()) {
            return Tone(toneFile, toneSeconds, toneFrequency);
        }
        if (info->parsed()) {
            return Info(infoOptions, json, dot);
        }
        if (asio->parsed()) {
            return Asio(asioOptions, asioBuffer, asioDeviceOutput, asioDeviceInput, asioInput, asioOutput);
        }
        if (play->parsed()) {
            return Play(playOptions, endpoint, input, deviceOutput);
        }
        return Record(recordOptions, endpoint, seconds, deviceInput, output);
    } catch (const std::exception& e) {
        return Fail(1, e.what());
    }
}
