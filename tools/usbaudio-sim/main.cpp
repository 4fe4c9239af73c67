// usbaudio-sim: plugs a simulated USB audio device into the simulated machine and shows what the driver makes
// of it (info), or streams a file through it (play, record, asio), or writes a test signal (tone).
#include <CLI/CLI.hpp>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "asio_command.h"
#include "device_report.h"
#include "device_session.h"
#include "device_source.h"
#include "endpoint_format.h"
#include "host_files.h"
#include "machine/machine.h"
#include "platform/host/host_files.h"
#include "platform/host/kernel_host.h"
#include "platform/host/registry_hive.h"

namespace {

constexpr int kExitFailed = 1;  // an output, or stdout, could not be written whole
constexpr int kExitBadInput = 2;
constexpr int kExitDevice = 3;  // the device does not start, or does not stream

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

// A whole-number option is written in decimal digits ("0x10" and "1e3" are not what a user means by a count), and
// a leading zero makes no octal number of it (044100 is 44100).
CLI::Validator Decimal()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
                return "'" + text + "' is not a whole number in decimal digits";
            }
            text.erase(0, std::min(text.find_first_not_of('0'), text.size() - 1));
            return {};
        },
        "NUMBER");
}

// A name (of a file, a device, an endpoint) given empty names nothing: it is refused, never taken for no option.
CLI::Validator Named()
{
    return CLI::Validator(
        [](std::string& text) -> std::string { return text.empty() ? "an empty name names nothing" : ""; }, "NAME");
}

// A number as the tool says it: the shortest text that reads back as it (23999.999, not 24000).
std::string NumberText(double value)
{
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// A number option must be a finite number within [min, max] (a range check alone lets "nan" through).
CLI::Validator FiniteRange(double min, double max)
{
    return CLI::Validator(
        [min, max](std::string& text) -> std::string {
            const std::optional<double> v = tool::ParseNumber(text);
            if (!v || *v < min || *v > max) {
                char range[64];
                std::snprintf(range, sizeof range, "%g to %g", min, max);
                return "'" + text + "' is not a number from " + range;
            }
            return {};
        },
        "NUMBER");
}

void AddDeviceOptions(CLI::App* app, Common& c)
{
    app->add_option("--device", c.profile, "built-in device profile (see: usbaudio-sim devices)")->check(Named());
    app->add_option("--descriptors", c.descriptors, "raw descriptors in the sysfs layout")
        ->check(Named())
        ->check(CLI::ExistingFile);
    // Each occurrence of a repeatable option takes one value, so that the positional file after it stays a file.
    app->add_option("--string", c.strings, "string descriptor INDEX=TEXT (repeatable)")->allow_extra_args(false);
    app->add_option("--set", c.sets,
                    "[ENDPOINT:|NODE:]CONTROL=VALUE set through the control panel before streaming (repeatable): "
                    "volume=DB and mute=0|1 on the first such node of the endpoint's path (play's or record's "
                    "endpoint, or info's first render endpoint, unless an endpoint or a node number of "
                    "\"GlobalTopo\" is named), and on a 7250 device virtualiser=0|1, virtualiser.room=0-2, "
                    "virtualiser.flag=N, mixdown=0|1")
        ->allow_extra_args(false);
    app->add_option("--registry", c.registry, "load the machine's registry from FILE and save it back after a run "
                                              "that ended well")->check(Named());
    app->add_option("--ini", c.ini, "the settings file the driver imports at start (placed as RX7731.INI in the "
                                    "machine's Windows folder)")->check(Named());
    app->add_option("--speed", c.speed, "realtime or fast (default: fast, the virtual clock)")
        ->check(CLI::IsMember({"realtime", "fast"}));
    app->add_flag("--verbose", c.verbose, "also print the driver's debug output");
}

// Whether a progress line is open on stdout: it ends before anything else is said.
std::atomic<bool> g_progressOpen{false};

void EndProgressLine()
{
    if (g_progressOpen.exchange(false)) {
        std::printf("\n");
        std::fflush(stdout);
    }
}

int Fail(int code, const std::string& message)
{
    EndProgressLine();
    std::cerr << "usbaudio-sim: " << message << "\n";
    return code;
}

// Whether everything the run wrote to stdout reached it; kExitFailed with the reason otherwise.
int CheckStdout()
{
    errno = 0;
    std::cout.flush();
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || !std::cout) {
        const int error = errno;
        return Fail(kExitFailed, "the standard output could not be written" +
                                     (error != 0 ? " (" + std::string(std::strerror(error)) + ")" : std::string()));
    }
    return 0;
}

const char* SignalName(int signal)
{
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : signal == SIGHUP ? "SIGHUP" : "a signal";
}

// SIGINT, SIGTERM and SIGHUP are taken by one thread of the tool's own: it stops the process making machine
// folders, removes those it made in the temporary folder and any output file half written, says which outputs
// were not written, then lets the signal end the process as it would have.
void WatchSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&set, s);
    }
    // Every thread started later (the machine's) inherits the mask: only the watcher hears these signals.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int taken = 0;
        while (sigwait(&set, &taken) != 0) {
        }
        sim::StopMakingMachineFolders();
        sim::RemoveOwnMachineFolders();
        const std::vector<std::string> lost = tool::AbandonOutputs();
        if (!lost.empty()) {
            std::string names;
            for (const std::string& name : lost) {
                names += (names.empty() ? "" : ", ") + name;
            }
            EndProgressLine();
            const std::string text = std::string("usbaudio-sim: stopped by ") + SignalName(taken) +
                                     " before the run ended: nothing was written to " + names +
                                     " (each is as it was before the run)\n";
            std::fputs(text.c_str(), stderr);
            std::fflush(stderr);
        }
        ::signal(taken, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, taken);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(taken);
        _exit(128 + taken);
    }).detach();
}

// The files a command reads and the ones it writes: every output must be writable and none may be an input or
// another output, so that no file the user gave is changed unless it is the output named for it. The registry
// file is read and written by design (it is named once, as an output).
struct Files {
    std::vector<std::pair<std::string, std::string>> inputs;   // how the user named it, path
    std::vector<std::pair<std::string, std::string>> outputs;
};

// The files of a device, its settings file and its registry file; option: how the user named the descriptors.
// The files read beside a descriptors file are inputs whether or not they are there: one written there would
// change how the device is read.
Files DeviceFiles(const Common& c, const std::string& option = "--descriptors")
{
    Files f;
    if (!c.descriptors.empty()) {
        const tool::SysfsFiles sysfs = tool::SysfsFilesOf(c.descriptors);
        f.inputs.push_back({option, sysfs.descriptors});
        f.inputs.push_back({"\"strings.json\" beside " + option, sysfs.strings});
        f.inputs.push_back({"\"speed\" beside " + option, sysfs.speed});
    }
    if (!c.ini.empty()) {
        f.inputs.push_back({"--ini", c.ini});
    }
    if (!c.registry.empty()) {
        f.outputs.push_back({"--registry", c.registry});
    }
    return f;
}

// The message that refuses a standard stream that is a regular file among a command's files (the input or output
// it is); "" when it is none of them.
std::string StreamFile(int fd, const std::string& stream, const Files& files)
{
    struct stat file {};
    if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
        return "";
    }
    for (const auto& [what, input] : files.inputs) {
        if (tool::SameFile("/dev/" + stream, input)) {
            return input + ": " + stream + " is the input " + what + "; the tool never writes over a file it reads";
        }
    }
    for (const auto& [what, output] : files.outputs) {
        if (tool::SameFile("/dev/" + stream, output)) {
            return output + ": " + stream + " is the output " + what + "; the tool writes an output whole and alone";
        }
    }
    return "";
}

int CheckFiles(const Files& files)
{
    std::string error;
    // stdout and stderr, when they are files, are outputs too: appended to an input they would be written over it,
    // and an output (the registry file is read as well) is written by the tool alone, whole, and put in its place.
    // A stderr that is such a file takes no message either: the exit code alone refuses the run.
    if (!StreamFile(STDERR_FILENO, "stderr", files).empty()) {
        return kExitBadInput;
    }
    error = StreamFile(STDOUT_FILENO, "stdout", files);
    if (!error.empty()) {
        return Fail(kExitBadInput, error);
    }
    for (size_t i = 0; i < files.outputs.size(); ++i) {
        const auto& [what, path] = files.outputs[i];
        if (!tool::CheckWritablePath(path, &error)) {
            return Fail(kExitBadInput, (what.rfind("--", 0) == 0 ? what + " " : "") + error);
        }
        for (const auto& [inputWhat, input] : files.inputs) {
            if (tool::SameFile(path, input)) {
                return Fail(kExitBadInput, path + ": the output " + what + " is the input " + inputWhat +
                                               "; the tool never writes over a file it reads");
            }
        }
        for (size_t j = 0; j < i; ++j) {
            if (tool::SameFile(path, files.outputs[j].second)) {
                return Fail(kExitBadInput, path + ": named both as " + files.outputs[j].first + " and as " + what);
            }
        }
    }
    // What earlier runs killed outright left goes now, none of this run's own files (its standard streams' too).
    std::vector<std::string> outputs;
    std::vector<std::string> own = {"/dev/stdout", "/dev/stderr"};
    for (const auto& [what, path] : files.inputs) {
        own.push_back(path);
    }
    for (const auto& [what, path] : files.outputs) {
        outputs.push_back(path);
        own.push_back(path);
    }
    const platform::RunFiles spared(own);
    sim::RemoveAbandonedMachineFolders(spared);
    tool::ExpectOutputs(outputs, spared);
    return 0;
}

// The registry file: one that exists must load (it is never written over when it does not).
int CheckRegistryFile(const Common& c)
{
    std::error_code ec;
    if (c.registry.empty() || !std::filesystem::exists(c.registry, ec)) {
        return 0;
    }
    platform::RegistryHive hive;
    std::string error;
    if (!hive.Load(c.registry, &error)) {
        return Fail(kExitBadInput, "--registry " + c.registry + ": " + error + "; the file is left as it is");
    }
    return 0;
}

// "[TARGET:]CONTROL=VALUE" of --set.
struct SetOption {
    std::string target;  // an endpoint's name or a node number; empty: the command's endpoint
    std::string control;
    std::string value;
};

bool ParseSet(const std::string& text, SetOption* set)
{
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) {
        return false;
    }
    const std::string left = text.substr(0, eq);
    const size_t colon = left.rfind(':');
    set->target = colon == std::string::npos ? "" : left.substr(0, colon);
    set->control = colon == std::string::npos ? left : left.substr(colon + 1);
    set->value = text.substr(eq + 1);
    return !set->control.empty() && (colon == std::string::npos || !set->target.empty());
}

// An endpoint of the started device: the descriptors' endpoint and the wave filter the driver made of it
// (wave filters come in the order of the device's streaming interfaces, as the descriptor walk lists them).
struct Endpoint {
    std::string name;
    bool capture = false;
    UCHAR address = 0;  // its isochronous data endpoint; 0: none
    platform::portcls::Subdevice filter;
    std::vector<tool::PinFormat> descriptorFormats;
};

// The device, the machine it is plugged into and its endpoints.
struct Started {
    nlohmann::json report;  // the descriptor walk
    std::unique_ptr<sim::ProfileDevice> device;
    std::unique_ptr<tool::DeviceSession> session;
    std::vector<Endpoint> endpoints;

    // The endpoint of a direction (-1: either) called name (its name or its wave filter's), or the first one
    // without a name; -1 when there is none.
    int Find(const std::string& name, int capture) const
    {
        for (size_t i = 0; i < endpoints.size(); ++i) {
            const Endpoint& e = endpoints[i];
            if ((capture < 0 || e.capture == (capture != 0)) &&
                (name.empty() || name == e.name || name == platform::ToU8(e.filter.name))) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    std::string Names() const
    {
        std::string text;
        for (const Endpoint& e : endpoints) {
            text += (text.empty() ? "" : ", ") + ("\"" + e.name + "\"");
        }
        return text.empty() ? "none" : text;
    }
    // The formats the running driver offers on an endpoint, with the channels the device carries for each.
    std::vector<tool::PinFormat> Offered(const Endpoint& e) const
    {
        std::vector<tool::PinFormat> offered = session->OfferedFormats(e.filter);
        for (tool::PinFormat& f : offered) {
            f.deviceChannels = tool::DeviceChannels(f, e.descriptorFormats);
        }
        return offered;
    }
};

// Makes the device and walks its descriptors (the machine it is plugged into comes with StartDevice).
int OpenDevice(const Common& c, Started* st)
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
    for (const auto& text : c.sets) {
        SetOption set;
        if (!ParseSet(text, &set)) {
            return Fail(kExitBadInput, "--set wants [ENDPOINT:]CONTROL=VALUE, got '" + text + "'");
        }
    }
    if (int code = CheckRegistryFile(c)) {
        return code;
    }
    std::string error, name;
    // The descriptor walk needs a machine's kernel of its own: it neither reads nor writes the registry file.
    sim::Machine walk;
    st->device = tool::MakeDevice(choice, &name, &error);
    if (!st->device) {
        return Fail(kExitBadInput, error);
    }
    st->report = tool::DescribeDevice(*st->device->usb);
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

// Starts the device in the machine and lists its endpoints.
int StartDevice(const Common& c, Started* st)
{
    if (st->report.contains("error")) {
        return Fail(kExitDevice, st->report["error"].get<std::string>());
    }
    sim::MachineOptions options;
    options.registryFile = c.registry;
    // realtime: the machine's clock follows the host's, so a stream takes as long as it lasts; fast: virtual time.
    options.kernel.clock = c.speed == "realtime" ? platform::ClockMode::Realtime : platform::ClockMode::Virtual;
    st->session = std::make_unique<tool::DeviceSession>(options, std::move(st->device));
    tool::DeviceSession& session = *st->session;
    // The generic HALs and the 7250's send a volume in the class's steps; the other chips' units count their own.
    const std::string hal = st->report.value("hal", "");
    session.classVolumeSteps = hal == "CHalUAC10" || hal == "CHalUAC20" || hal == "CHal7250";
    std::string error;
    if (!session.Machine().RegistryError().empty()) {
        return Fail(kExitBadInput, "--registry " + c.registry + ": " + session.Machine().RegistryError());
    }
    if (!c.ini.empty() && !tool::PlaceWindowsFile(session.Machine(), c.ini, "RX7731.INI", &error)) {
        return Fail(kExitBadInput, "--ini " + error);
    }
    if (!session.Start(&error)) {
        PrintDebugLog(c, session.Machine());
        return Fail(kExitDevice, error);
    }
    // Once on the bus a 2.0 device also answers for its AudioStreaming interfaces (which alternate settings serve
    // a rate of raw data): the endpoints are described again as the driver found them.
    st->report = tool::DescribeDevice(*session.Device().usb);
    const auto filters = session.WaveFilters();
    const auto& described = st->report["endpoints"];
    for (size_t i = 0; i < described.size() && i < filters.size(); ++i) {
        Endpoint e;
        e.name = described[i]["name"].get<std::string>();
        e.capture = described[i]["capture"].get<bool>();
        e.filter = filters[i];
        if (!described[i]["usbEndpoints"].empty()) {
            e.address = static_cast<UCHAR>(
                std::stoul(described[i]["usbEndpoints"][0]["address"].get<std::string>(), nullptr, 16));
        }
        e.descriptorFormats = tool::FormatsOf(described[i]["descriptorFormats"]);
        st->endpoints.push_back(std::move(e));
    }
    return 0;
}

// The --set options, through the control panel: a volume or mute on the path of the endpoint named, of the
// command's endpoint (fallback) or on a node named by its number; an effect wherever the device has it. Each
// says which node took what.
int ApplySets(const Common& c, Started& st, int fallback)
{
    for (const auto& text : c.sets) {
        SetOption set;
        ParseSet(text, &set);
        tool::ControlTarget target;
        const bool level = set.control == "volume" || set.control == "mute";
        if (!set.target.empty() && !level) {
            return Fail(kExitBadInput, "--set " + text + ": " + set.control + " takes no endpoint or node");
        }
        if (!set.target.empty() && set.target.find_first_not_of("0123456789") == std::string::npos) {
            const std::string digits =
                set.target.substr(std::min(set.target.find_first_not_of('0'), set.target.size() - 1));
            target.node = digits.size() <= 9 ? std::stol(digits) : 999999999;  // past any node
            target.nodeText = set.target;
        } else if (level) {
            const int index = set.target.empty() ? fallback : st.Find(set.target, -1);
            if (index < 0) {
                return Fail(kExitBadInput, "--set " + text + ": " +
                                               (set.target.empty() ? std::string("the device has no endpoint")
                                                                   : "no endpoint named '" + set.target + "'") +
                                               " (its endpoints: " + st.Names() + ")");
            }
            target.endpoint = &st.endpoints[index].filter;
            target.endpointName = st.endpoints[index].name;
        }
        std::string applied, error;
        if (!st.session->Set(set.control, set.value, target, &applied, &error)) {
            return Fail(kExitBadInput, "--set " + text + ": " + error);
        }
        if (!applied.empty()) {
            std::cerr << "usbaudio-sim: " << applied << "\n";
        }
    }
    return 0;
}

// The end of a command on a started device: the device is removed, and then, the run having ended well, the
// registry goes back to its file.
int Finish(const Common& c, Started& st)
{
    tool::DeviceSession& session = *st.session;
    session.Stop();
    PrintDebugLog(c, session.Machine());
    if (int code = CheckStdout()) {
        return code;
    }
    std::string error;
    if (!c.registry.empty() &&
        !tool::CommitOutput(c.registry, [&] { return session.Machine().SaveRegistry(&error); })) {
        return Fail(kExitFailed,
                    "--registry " + c.registry + ": not saved: " + tool::Shown(error) + "; the file is left as it is");
    }
    return 0;
}

// A started device and the endpoint to stream through.
int OpenStreaming(const Common& c, bool capture, const std::string& endpointName, Started* st, int* chosen)
{
    if (int code = OpenDevice(c, st)) {
        return code;
    }
    if (int code = StartDevice(c, st)) {
        return code;
    }
    *chosen = st->Find(endpointName, capture ? 1 : 0);
    const std::string kind = capture ? "capture" : "render";
    if (*chosen < 0) {
        return Fail(kExitBadInput, (endpointName.empty() ? "the device has no " + kind + " endpoint"
                                                         : "no " + kind + " endpoint named '" + endpointName + "'") +
                                       " (its endpoints: " + st->Names() + ")");
    }
    if (st->endpoints[*chosen].address == 0) {
        return Fail(kExitDevice, "the " + kind + " endpoint has no USB endpoint");
    }
    return ApplySets(c, *st, *chosen);
}

// The endpoint's format that carries the file's samples unchanged (with its speaker positions and valid bits when
// it names them); exit 2 listing the offered ones otherwise.
int ChooseFormat(const Started& st, const Endpoint& e, const std::string& file, const tool::PcmLayout& layout,
                 tool::PinFormat* format)
{
    const auto offered = st.Offered(e);
    if (!tool::ChooseFormat(offered, layout, format)) {
        std::string named;
        if (layout.validBits != 0) {
            named += ", " + std::to_string(layout.validBits) + " valid bits";
        }
        if (layout.channelMask != 0) {
            char mask[16];
            std::snprintf(mask, sizeof mask, "0x%X", layout.channelMask);
            const int positions = __builtin_popcount(layout.channelMask);
            named += std::string(", channel mask ") + mask +
                     (positions != static_cast<int>(layout.channels)
                          ? " naming " + std::to_string(positions) + " speaker positions for " +
                                std::to_string(layout.channels) + " channels"
                          : std::string());
        }
        return Fail(kExitBadInput, file + " (" + tool::LayoutText(layout) + named +
                                       ") fits no format of the endpoint \"" + e.name + "\", which offers:" +
                                       tool::OfferedFormatsText(offered));
    }
    return 0;
}

// The offered format the wish fits (48 kHz when it leaves the rate free and that is offered); exit 2 listing
// the offered ones otherwise.
int WishedFormat(const Started& st, const Endpoint& e, const tool::FormatWish& wish, tool::PinFormat* format)
{
    const auto offered = st.Offered(e);
    if (!tool::WishedFormat(offered, wish, format)) {
        return Fail(kExitBadInput, (wish.Any() ? wish.Text() + " fits no format" : std::string("no PCM format")) +
                                       " of the endpoint \"" + e.name + "\", which offers:" +
                                       tool::OfferedFormatsText(offered));
    }
    return 0;
}

// A long run shows its progress on one updating line when a person watches the terminal (stdout): five seconds
// or more of audio, or any run on the host's clock. The line ends when the stream does, before anything else is
// said.
class Progress {
public:
    Progress(const Common& c, const char* verb, double seconds)
        : m_verb(verb), m_seconds(seconds), m_shown(isatty(STDOUT_FILENO) && (seconds >= 5 || c.speed == "realtime"))
    {
    }
    ~Progress() { End(); }
    std::function<void(double)> Callback()
    {
        if (!m_shown) {
            return nullptr;
        }
        return [this](double done) {
            g_progressOpen = true;
            std::printf("\r%s %.1f / %.1f s (%3.0f%%)", m_verb, done * m_seconds, m_seconds, done * 100);
            std::fflush(stdout);
        };
    }
    void End() { EndProgressLine(); }

private:
    const char* m_verb;
    double m_seconds;
    bool m_shown;
};

// A file of that many frames of the layout that the tool could not read back is refused before it is made.
int CheckReadBack(double seconds, double frames, const tool::PcmLayout& layout)
{
    if (frames * layout.BlockAlign() > static_cast<double>(tool::kMaxWavBytes)) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", seconds);
        return Fail(kExitBadInput, std::string("--seconds ") + text + " of " + tool::LayoutText(layout) +
                                       " is more than the tool reads back (" +
                                       std::to_string(tool::kMaxWavBytes >> 20) + " MiB)");
    }
    return 0;
}

int Info(const Common& c, bool json, bool dot)
{
    Started st;
    if (int code = CheckFiles(DeviceFiles(c))) {
        return code;
    }
    if (int code = OpenDevice(c, &st)) {
        return code;
    }
    if (st.report.contains("error")) {
        // The driver would not start it: what the descriptor walk found is all there is to show, and why.
        if (json) {
            std::cout << st.report.dump(2) << "\n";
        } else if (dot) {
            std::cout << tool::ReportDot(st.report);
        } else {
            std::cout << tool::ReportText(st.report);
        }
        if (int code = CheckStdout()) {
            return code;
        }
        return Fail(kExitDevice, st.report["error"].get<std::string>());
    }
    if (int code = StartDevice(c, &st)) {
        return code;
    }
    const int render = st.Find("", 0);
    if (int code = ApplySets(c, st, render >= 0 ? render : st.Find("", 1))) {
        return code;
    }
    nlohmann::json running = st.session->Running();
    // Each wave filter with the name of the endpoint it streams.
    for (auto& f : running["filters"]) {
        for (const Endpoint& e : st.endpoints) {
            if (f["name"] == platform::ToU8(e.filter.name)) {
                f["endpoint"] = e.name;
            }
        }
    }
    nlohmann::json report = st.report;
    report["filters"] = running["filters"];
    report["physicalConnections"] = running["physicalConnections"];
    report["registry"] = running["registry"];
    if (json) {
        std::cout << report.dump(2) << "\n";
    } else if (dot) {
        std::cout << tool::RunningDot(running);
    } else {
        std::cout << tool::ReportText(report) << tool::RunningText(running);
    }
    return Finish(c, st);
}

// Plays IN.wav through a render endpoint of the device in the machine, in the endpoint's format that carries
// its samples unchanged, and writes what the device's OUT endpoint received from the stream's start (its lead of
// silence, the file, then silence: 200 ms more than the file) to the device output file.
int Play(const Common& c, const std::string& endpointName, const std::string& input, const std::string& deviceOutput)
{
    Files files = DeviceFiles(c);
    files.inputs.push_back({"IN.wav", input});
    if (!deviceOutput.empty()) {
        files.outputs.push_back({"--device-output", deviceOutput});
    }
    if (int code = CheckFiles(files)) {
        return code;
    }
    tool::PcmLayout layout;
    std::vector<uint8_t> pcm;
    std::string error;
    if (!tool::ReadWav(input, &layout, &pcm, &error)) {
        return Fail(kExitBadInput, error);
    }
    Started st;
    int chosen = -1;
    if (int code = OpenStreaming(c, false, endpointName, &st, &chosen)) {
        return code;
    }
    const Endpoint& e = st.endpoints[chosen];
    tool::PinFormat format;
    if (int code = ChooseFormat(st, e, input, layout, &format)) {
        return code;
    }
    const size_t frames = pcm.size() / layout.BlockAlign();
    Progress progress(c, "playing", static_cast<double>(frames) / layout.rate);
    st.session->progress = progress.Callback();
    std::vector<uint8_t> received;
    const bool played = st.session->Play(e.filter, format, pcm, e.address, &received, &error);
    st.session->progress = nullptr;
    progress.End();
    if (!played) {
        return Fail(kExitDevice, error);
    }
    if (!deviceOutput.empty() && !tool::WriteWav(deviceOutput, format.DeviceLayout(), received, &error)) {
        return Fail(kExitFailed, error);
    }
    std::cout << "played " << frames << " frames (" << tool::FormatText(format) << ") through \"" << e.name
              << "\"; the device received " << received.size() << " bytes\n";
    return Finish(c, st);
}

// Records S seconds (exactly S x rate frames) from a capture endpoint of the device in the machine while the
// device's IN endpoint sends IN.wav (in the endpoint's format that carries it unchanged), or, without one, a
// 1 kHz sine at -6 dBFS in the format asked (or the endpoint's first at 48 kHz); OUT.wav holds what the audio
// engine read from the pin.
int Record(const Common& c, const std::string& endpointName, double seconds, const tool::FormatWish& wish,
           const std::string& input, const std::string& output)
{
    Files files = DeviceFiles(c);
    if (!input.empty()) {
        files.inputs.push_back({"--device-input", input});
    }
    files.outputs.push_back({"OUT.wav", output});
    if (int code = CheckFiles(files)) {
        return code;
    }
    std::string error;
    tool::PcmLayout layout;
    std::vector<uint8_t> samples;
    if (!input.empty() && !tool::ReadWav(input, &layout, &samples, &error)) {
        return Fail(kExitBadInput, error);
    }
    // The device input gives the format: options may only say the same.
    if (!input.empty() && !wish.Fits({layout.channels, layout.rate, layout.bits, layout.ValidBits(), layout.channelMask,
                                      layout.isFloat})) {
        return Fail(kExitBadInput, "--device-input gives the format (" + tool::LayoutText(layout) + "); " +
                                       wish.Text() + " would choose another");
    }
    Started st;
    int chosen = -1;
    if (int code = OpenStreaming(c, true, endpointName, &st, &chosen)) {
        return code;
    }
    const Endpoint& e = st.endpoints[chosen];
    tool::PinFormat format;
    if (!input.empty()) {
        if (int code = ChooseFormat(st, e, input, layout, &format)) {
            return code;
        }
        if (seconds < 0) {
            seconds = static_cast<double>(samples.size() / layout.BlockAlign()) / layout.rate;
        }
    } else {
        if (int code = WishedFormat(st, e, wish, &format)) {
            return code;
        }
        if (seconds < 0) {
            seconds = 5;
        }
    }
    const size_t frames = static_cast<size_t>(std::llround(seconds * format.rate));
    if (int code = CheckReadBack(seconds, static_cast<double>(frames), format.Layout())) {
        return code;
    }
    const tool::PcmLayout device = format.DeviceLayout();
    const size_t sampleBytes = device.bits / 8;
    // What the device's microphone hears, as the bus carries it: the file's samples, then silence; or the sine.
    size_t offset = 0;
    uint64_t produced = 0;
    auto signal = [&](uint8_t* data, ULONG bytes) {
        if (!input.empty()) {
            const size_t n = std::min<size_t>(bytes, samples.size() - std::min(offset, samples.size()));
            if (n != 0) {
                std::memcpy(data, samples.data() + offset, n);
            }
            std::memset(data + n, device.bits == 8 && !device.isFloat ? 0x80 : 0, bytes - n);
            offset += bytes;
            return;
        }
        for (ULONG i = 0; i + device.BlockAlign() <= bytes; i += device.BlockAlign(), ++produced) {
            const double v = 0.5 * std::sin(2 * M_PI * 1000.0 * double(produced) / device.rate);
            for (unsigned ch = 0; ch < device.channels; ++ch) {
                tool::EncodeSample(device, v, data + i + ch * sampleBytes, format.validBits);
            }
        }
    };
    Progress progress(c, "recording", seconds);
    st.session->progress = progress.Callback();
    std::vector<uint8_t> captured;
    const bool recorded = st.session->Record(e.filter, format, frames, e.address, signal, &captured, &error);
    st.session->progress = nullptr;
    progress.End();
    if (!recorded) {
        return Fail(kExitDevice, error);
    }
    if (!tool::WriteWav(output, format.Layout(), captured, &error)) {
        return Fail(kExitFailed, error);
    }
    std::cout << "recorded " << frames << " frames (" << tool::FormatText(format) << ") from \"" << e.name
              << "\" into " << output << "\n";
    return Finish(c, st);
}

// Plays IN.wav through the driver's ASIO interface (its rate and sample width choose the rate and sample type)
// and records as many frames of the capture rings into OUT.wav; the device's capture endpoint sends DEVIN.wav
// (silence without one), and DEV.wav gets what the device's render endpoint received.
int Asio(const Common& c, std::optional<ULONG> bufferFrames, const std::string& deviceOutput, const std::string& deviceInput,
         const std::string& input, const std::string& output)
{
    Files files = DeviceFiles(c);
    files.inputs.push_back({"IN.wav", input});
    if (!deviceInput.empty()) {
        files.inputs.push_back({"--device-input", deviceInput});
    }
    files.outputs.push_back({"OUT.wav", output});
    if (!deviceOutput.empty()) {
        files.outputs.push_back({"--device-output", deviceOutput});
    }
    if (int code = CheckFiles(files)) {
        return code;
    }
    std::string error;
    tool::AsioRequest request;
    request.bufferFrames = bufferFrames;
    request.inputName = input;
    if (!tool::ReadWav(input, &request.layout, &request.pcm, &error)) {
        return Fail(kExitBadInput, error);
    }
    if (!deviceInput.empty() && !tool::ReadWav(deviceInput, &request.deviceInputLayout, &request.deviceInput, &error)) {
        return Fail(kExitBadInput, error);
    }
    request.deviceInputName = deviceInput;
    Started st;
    int render = -1;
    if (int code = OpenStreaming(c, false, "", &st, &render)) {
        return code;
    }
    const int capture = st.Find("", 1);
    request.renderEndpoint = st.endpoints[render].address;
    request.captureEndpoint = capture >= 0 ? st.endpoints[capture].address : 0;
    request.renderFormats = st.Offered(st.endpoints[render]);
    const tool::PcmLayout& layout = request.layout;
    const size_t frames = request.pcm.size() / layout.BlockAlign();
    Progress progress(c, "playing", static_cast<double>(frames) / layout.rate);
    request.progress = progress.Callback();
    tool::AsioRunResult result;
    tool::AsioFailure failure = tool::AsioFailure::None;
    const bool ran = tool::RunAsio(*st.session, request, &result, &failure, &error);
    progress.End();
    if (!ran) {
        return Fail(failure == tool::AsioFailure::BadInput ? kExitBadInput : kExitDevice, error);
    }
    if (!tool::WriteWav(output, result.captureLayout, result.captured, &error)) {
        return Fail(kExitFailed, error);
    }
    if (!deviceOutput.empty()) {
        std::vector<uint8_t> received = result.received;
        received.resize(received.size() / result.ringLayout.BlockAlign() * result.ringLayout.BlockAlign());
        if (!tool::WriteWav(deviceOutput, result.ringLayout, received, &error)) {
            return Fail(kExitFailed, error);
        }
    }
    std::cout << "ASIO buffer sizes: minimum " << result.minimum << ", maximum " << result.maximum << ", preferred "
              << result.preferred << ", granularity " << result.granularity << " samples; using " << result.bufferFrames
              << "\nASIO latencies: input " << result.inputLatency << ", output " << result.outputLatency
              << " samples\nplayed " << frames << " frames (" << tool::LayoutText(layout) << ") through ASIO in "
              << result.runEvents << " run events; recorded "
              << result.captured.size() / std::max(1u, result.captureLayout.BlockAlign()) << " frames into " << output
              << "\n";
    return Finish(c, st);
}

// The speaker positions of a layout of that many channels, as the endpoints name them (0: none named).
unsigned DefaultMask(unsigned channels)
{
    switch (channels) {
    case 1: return 0x4;
    case 2: return 0x3;
    case 4: return 0x33;
    case 6: return 0x3F;
    case 8: return 0x63F;
    default: return 0;
    }
}

// --like DEVICE[/ENDPOINT]: DEVICE a built-in profile or a descriptors file, ENDPOINT one of its endpoints.
bool SplitLike(const std::string& like, Common* device, std::string* endpoint)
{
    std::error_code ec;
    auto isDevice = [&](const std::string& text) {
        return sim::FindProfile(text) != nullptr || std::filesystem::is_regular_file(text, ec);
    };
    std::string name = like;
    endpoint->clear();
    if (!isDevice(name)) {
        const size_t slash = like.rfind('/');
        if (slash == std::string::npos || !isDevice(like.substr(0, slash))) {
            return false;
        }
        name = like.substr(0, slash);
        *endpoint = like.substr(slash + 1);
    }
    (sim::FindProfile(name) != nullptr ? device->profile : device->descriptors) = name;
    return true;
}

// A sine at -6 dBFS on every channel, in the format asked: the options given over 2 channels of 16-bit PCM at
// 48000 Hz, or, with --like, a format the running driver offers on that endpoint.
int Tone(const std::string& path, double seconds, double frequency, tool::FormatWish wish, const std::string& like,
         const std::vector<std::string>& strings)
{
    // --like names a device whose files are the run's inputs.
    Common device;
    device.strings = strings;
    std::string endpointName;
    if (!like.empty() && !SplitLike(like, &device, &endpointName)) {
        return Fail(kExitBadInput, "--like " + like + ": no device profile or descriptors file (DEVICE[/ENDPOINT])");
    }
    Files files = DeviceFiles(device, "--like");
    files.outputs.push_back({"OUT.wav", path});
    if (int code = CheckFiles(files)) {
        return code;
    }
    tool::PinFormat format{wish.channels.value_or(2), wish.rate.value_or(48000), wish.bits.value_or(16),
                           wish.bits.value_or(16), DefaultMask(wish.channels.value_or(2)), wish.isFloat.value_or(false)};
    if (format.isFloat && wish.bits && *wish.bits != 32) {
        return Fail(kExitBadInput, "--float samples are 32 bits");
    }
    // 20 valid bits travel in a 24-bit container.
    format.bits = format.isFloat ? 32 : (format.validBits + 7) / 8 * 8;
    format.validBits = format.isFloat ? 32 : format.validBits;
    if (!like.empty()) {
        Started st;
        if (int code = OpenDevice(device, &st)) {
            return code;
        }
        if (int code = StartDevice(device, &st)) {
            return code;
        }
        const int chosen = st.Find(endpointName, endpointName.empty() ? 0 : -1);
        if (chosen < 0) {
            return Fail(kExitBadInput, "--like " + like + ": " +
                                           (endpointName.empty() ? std::string("the device has no render endpoint")
                                                                 : "no endpoint named '" + endpointName + "'") +
                                           " (its endpoints: " + st.Names() + ")");
        }
        if (int code = WishedFormat(st, st.endpoints[chosen], wish, &format)) {
            return code;
        }
    }
    const tool::PcmLayout layout = format.Layout();
    if (frequency >= layout.rate / 2.0) {
        return Fail(kExitBadInput, "--frequency " + NumberText(frequency) + " Hz is not below half the rate (" +
                                       NumberText(layout.rate / 2.0) + " Hz)");
    }
    const double frames = std::floor(seconds * layout.rate);
    if (int code = CheckReadBack(seconds, frames, layout)) {
        return code;
    }
    std::vector<uint8_t> pcm(static_cast<size_t>(frames) * layout.BlockAlign());
    const unsigned sampleBytes = layout.bits / 8;
    for (size_t i = 0; i < static_cast<size_t>(frames); ++i) {
        const double v = 0.5 * std::sin(2 * M_PI * frequency * double(i) / layout.rate);
        for (unsigned ch = 0; ch < layout.channels; ++ch) {
            tool::EncodeSample(layout, v, pcm.data() + i * layout.BlockAlign() + ch * sampleBytes, format.validBits);
        }
    }
    std::string error;
    if (!tool::WriteWav(path, layout, pcm, &error)) {
        return Fail(kExitFailed, error);
    }
    std::cout << "wrote " << static_cast<size_t>(frames) << " frames (" << tool::FormatText(format) << ") of a "
              << NumberText(frequency) << " Hz sine into " << path << "\n";
    return 0;
}

void AddFormatOptions(CLI::App* app, unsigned* channels, unsigned* bits, unsigned* rate, bool* isFloat)
{
    app->add_option("--channels", *channels, "channels (1 to 8)")->transform(Decimal())->check(CLI::Range(1u, 8u));
    app->add_option("--bits", *bits, "valid bits of each sample: 8, 16, 20, 24 or 32")
        ->transform(Decimal())
        ->check(CLI::IsMember({8u, 16u, 20u, 24u, 32u}));
    app->add_option("--rate", *rate, "sampling rate in Hz")->transform(Decimal())->check(CLI::Range(1000u, 768000u));
    app->add_flag("--float", *isFloat, "32-bit float samples");
}

tool::FormatWish Wish(const CLI::App* app, unsigned channels, unsigned bits, unsigned rate, bool isFloat)
{
    tool::FormatWish wish;
    if (app->count("--channels") != 0) {
        wish.channels = channels;
    }
    if (app->count("--bits") != 0) {
        wish.bits = bits;
    }
    if (app->count("--rate") != 0) {
        wish.rate = rate;
    }
    if (isFloat) {
        wish.isFloat = true;
    }
    return wish;
}

}  // namespace

static int Run(int argc, char** argv)
{
    WatchSignals();

    CLI::App app{"usbaudio-sim: the USB audio driver in a simulated machine"};
    app.require_subcommand(1);

    CLI::App* help = app.add_subcommand("help", "show this help, or a command's (usbaudio-sim help play)");
    std::string helpCommand;
    help->add_option("command", helpCommand, "the command");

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
    play->add_option("--endpoint", endpoint, "endpoint name (default: the first render endpoint)")->check(Named());
    play->add_option("--device-output", deviceOutput,
                     "write what the device received to this WAV file (from the stream's start: the silence "
                     "before the first samples, the file, then silence; 200 ms longer than the file)")->check(Named());
    play->add_option("input", input, "the WAV file to play")->required()->check(Named());

    Common recordOptions;
    std::string deviceInput, output;
    double seconds = -1;  // unset: the device input's length, or 5 s of the generated signal
    unsigned recordChannels = 0, recordBits = 0, recordRate = 0;
    bool recordFloat = false;
    CLI::App* record = app.add_subcommand("record", "record from a capture endpoint into a WAV file");
    AddDeviceOptions(record, recordOptions);
    record->add_option("--endpoint", endpoint, "endpoint name (default: the first capture endpoint)")->check(Named());
    record->add_option("--seconds", seconds, "how long to record (default: the device input's length, or 5)")
        ->check(FiniteRange(0.0, 3600.0));
    record->add_option("--device-input", deviceInput, "what the device's microphone hears (WAV); its layout "
                                                      "chooses the format")->check(Named());
    AddFormatOptions(record, &recordChannels, &recordBits, &recordRate, &recordFloat);
    record->add_option("output", output, "the WAV file to write")->required()->check(Named());

    Common asioOptions;
    ULONG asioBuffer = 0;
    std::string asioDeviceOutput, asioDeviceInput, asioInput, asioOutput;
    CLI::App* asio = app.add_subcommand("asio", "play and record through the driver's ASIO interface");
    AddDeviceOptions(asio, asioOptions);
    asio->add_option("--buffer", asioBuffer, "ASIO buffer size in frames, within what the driver reports "
                                             "(default: the driver's preferred size)")
        ->transform(Decimal());
    asio->add_option("--device-output", asioDeviceOutput, "write what the device received to this WAV file")
        ->check(Named());
    asio->add_option("--device-input", asioDeviceInput, "what the device's input hears (WAV, in the capture "
                                                        "ring's layout)")->check(Named());
    asio->add_option("input", asioInput, "the WAV file to play")->required()->check(Named());
    asio->add_option("output", asioOutput, "the WAV file to record into")->required()->check(Named());

    std::string toneFile, toneLike;
    std::vector<std::string> toneStrings;
    double toneSeconds = 2;
    double toneFrequency = 1000;
    unsigned toneChannels = 0, toneBits = 0, toneRate = 0;
    bool toneFloat = false;
    CLI::App* tone = app.add_subcommand("tone", "write a test signal (a sine at -6 dBFS on every channel; default "
                                                "2 ch 16-bit PCM 48000 Hz) to a WAV file");
    tone->add_option("--seconds", toneSeconds, "length (default 2)")->check(FiniteRange(0.0, 3600.0));
    tone->add_option("--frequency", toneFrequency, "frequency in Hz (default 1000)")->check(FiniteRange(1.0, 384000.0));
    AddFormatOptions(tone, &toneChannels, &toneBits, &toneRate, &toneFloat);
    tone->add_option("--like", toneLike, "DEVICE[/ENDPOINT]: in a format the running driver offers on the endpoint "
                                         "(default: the first render endpoint) of a built-in profile or a "
                                         "descriptors file, narrowed by the options above")->check(Named());
    tone->add_option("--string", toneStrings, "string descriptor INDEX=TEXT of a --like descriptors file (repeatable)")
        ->allow_extra_args(false);
    tone->add_option("output", toneFile, "the WAV file to write")->required()->check(Named());

    // A first word that is no option must be a command.
    if (argc > 1 && argv[1][0] != '-') {
        std::string commands;
        bool known = false;
        for (const CLI::App* command : app.get_subcommands({})) {
            commands += (commands.empty() ? "" : ", ") + command->get_name();
            known = known || command->get_name() == argv[1];
        }
        if (!known) {
            return Fail(kExitBadInput, "no command '" + tool::Shown(argv[1]) + "'; the commands: " + commands);
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : kExitBadInput;
    }

    try {
        if (help->parsed()) {
            if (helpCommand.empty()) {
                // The tool's own help (app.help() would show the help command's, as the one chosen).
                std::cout << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
                return 0;
            }
            try {
                std::cout << app.get_subcommand(helpCommand)->help();
                return 0;
            } catch (const CLI::OptionNotFound&) {
                return Fail(kExitBadInput, "no command '" + helpCommand + "' (usbaudio-sim help lists them)");
            }
        }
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
            if (toneLike.empty() && !toneStrings.empty()) {
                return Fail(kExitBadInput, "--string goes with --like of a descriptors file");
            }
            return Tone(toneFile, toneSeconds, toneFrequency, Wish(tone, toneChannels, toneBits, toneRate, toneFloat),
                        toneLike, toneStrings);
        }
        if (info->parsed()) {
            return Info(infoOptions, json, dot);
        }
        if (asio->parsed()) {
            return Asio(asioOptions, asio->count("--buffer") != 0 ? std::optional<ULONG>(asioBuffer) : std::nullopt,
                        asioDeviceOutput, asioDeviceInput, asioInput, asioOutput);
        }
        if (play->parsed()) {
            return Play(playOptions, endpoint, input, deviceOutput);
        }
        return Record(recordOptions, endpoint, seconds, Wish(record, recordChannels, recordBits, recordRate, recordFloat),
                      deviceInput, output);
    } catch (const std::exception& e) {
        return Fail(1, e.what());
    }
}

// A run whose output did not all reach stdout did not end well.
int main(int argc, char** argv)
{
    // Before anything is opened: a standard stream closed by the caller stays closed to the tool (what is written
    // to a closed stdout fails), and no file of the tool's or the machine's takes its number.
    platform::KeepStandardStreamsTaken();
    const int code = Run(argc, argv);
    if (code == 0 && CheckStdout() != 0) {
        return kExitFailed;
    }
    errno = 0;
    if (std::fclose(stdout) != 0 && errno != EBADF && code == 0) {
        return Fail(kExitFailed, "the standard output could not be closed (" + std::string(std::strerror(errno)) + ")");
    }
    return code;
}
