// The ASIO requests target. One machine with the asio-interface device started is kept for the fuzzing process
// (a fresh one per input would cost more than the input); each input then runs as steps of two user processes,
// one 64-bit and one 32-bit: opening and closing files on the ASIO interface, private requests of any code with
// any buffers and any handle (real, closed, another process's, of the wrong type, without the access needed,
// made up), structured requests that reach the streaming states quickly, machine time passing so the streams
// run and the rings wrap, rewrites of the shared views, and a process ending in the middle. When the steps are
// done both processes end; the device's settings are put back by a well-behaved client; then nothing may be left
// beyond what the started device held before the first input: pool, requests, memory descriptors, kernel handles
// and views. Any difference aborts, as a verifier report does.
#include "asio_fuzz.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "asio/asio_requests.h"
#include "clients/asio_client.h"
#include "fuzz_input.h"
#include "core/driver_entry.h"
#include "devices/device_profiles.h"
#include "machine/machine.h"
#include "machine/user_process.h"
#include "platform/host/process_host.h"
#include "platform/host/verifier.h"
#include "usb/usb_physical_device.h"

namespace {

// The private codes, in function order.
constexpr ULONG kCodes[] = {
    IOCTL_ASIO_GET_DRIVER_NAME,     IOCTL_ASIO_GET_CHANNELS,       IOCTL_ASIO_GET_CHANNEL_INFO,
    IOCTL_ASIO_GET_SAMPLE_TYPES,    IOCTL_ASIO_GET_LATENCY_TABLE,  IOCTL_ASIO_SET_NOTIFY_EVENT,
    IOCTL_ASIO_GET_BUFFERS_CREATED, IOCTL_ASIO_SET_SAMPLE_TYPE,    IOCTL_ASIO_SET_LATENCY_INDEX,
    IOCTL_ASIO_GET_LATENCIES,       IOCTL_ASIO_GET_SAMPLE_RATE,    IOCTL_ASIO_CAN_SAMPLE_RATE,
    IOCTL_ASIO_SET_SAMPLE_RATE,     IOCTL_ASIO_GET_BUFFER_SIZE,    IOCTL_ASIO_CREATE_BUFFERS,
    IOCTL_ASIO_DISPOSE_BUFFERS,     IOCTL_ASIO_START,              IOCTL_ASIO_STOP,
    IOCTL_ASIO_RELEASE_NOTIFY_EVENT, IOCTL_ASIO_CAN_IO_FORMAT,     IOCTL_ASIO_SET_IO_FORMAT,
    IOCTL_ASIO_GET_IO_FORMAT,
};
constexpr size_t kCodeCount = sizeof(kCodes) / sizeof(kCodes[0]);
static_assert(kCodeCount == 22, "every private code");

// Values worth trying where a request takes one ULONG: sample types, latency indexes, rates, io formats and the
// edges of the type.
constexpr ULONG kValues[] = {0,     1,     2,      7,       8,       9,          16,         17,
                             18,    19,    24,     27,      28,      33,         1000,       44100,
                             48000, 96000, 192000, 2822400, 5644800, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
// Buffer sizes in samples of a create request.
constexpr ULONG kBufferSizes[] = {0, 1, 2, 47, 48, 96, 192, 480, 960, 2400, 4800, 65535, 0x80000000, 0xFFFFFFFF};

constexpr size_t kFilesPerProcess = 4;
constexpr size_t kEventsPerProcess = 4;
// Machine time one input may let pass, in milliseconds.
constexpr int64_t kTimeBudgetMs = 50;

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "asio fuzz: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// The input, read a byte or a word at a time; zeros once it runs out (a partial read fills its tail with zeros).
class Reader : public FuzzInput {
public:
    using FuzzInput::FuzzInput;
    bool Done() const { return Empty(); }
    ULONG Word() { return U32(); }
    void Bytes(uint8_t* out, size_t n)
    {
        if (n != 0) {
            std::memset(out, 0, n);
            FuzzInput::Bytes(out, n);
        }
    }
};

std::vector<uint8_t> Le(std::initializer_list<ULONG> values)
{
    std::vector<uint8_t> out;
    for (ULONG v : values) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
    return out;
}

// The started device on its machine, and what the driver held once it had served one whole session: the
// baseline every input must return to.
struct Session {
    std::unique_ptr<sim::Machine> machine;
    std::unique_ptr<sim::ProfileDevice> profile;
    std::unique_ptr<sim::UsbPhysicalDevice> bus;
    sim::PluggedDevice* plugged = nullptr;
    std::u16string link;
    std::map<std::tuple<ULONG, ULONG, size_t>, size_t> pool;  // driver allocations by tag, pool type and size
    platform::verifier::DriverPoolSummary poolSummary;
    std::map<std::string, size_t> io;                         // what the unload checks find
};

Session* g_session = nullptr;
// Whether the input sent a request (which may have changed the device's settings).
bool g_sent = false;

std::map<std::tuple<ULONG, ULONG, size_t>, size_t> DriverPool()
{
    std::map<std::tuple<ULONG, ULONG, size_t>, size_t> out;
    for (const auto& a : platform::verifier::LiveAllocations()) {
        if (!platform::verifier::IsMachineTag(a.tag)) {
            ++out[{a.tag, a.poolType, a.size}];
        }
    }
    return out;
}

std::map<std::string, size_t> OutstandingIo()
{
    platform::verifier::Capture capture;
    platform::verifier::CheckUnload("usbaudio");
    std::map<std::string, size_t> out;
    for (const auto& r : capture.Reports()) {
        ++out[std::string(platform::verifier::ViolationName(r.kind)) + ": " + r.text];
    }
    return out;
}

// One user process as the input drives it: its open files and events, and handle values it has closed.
struct Actor {
    std::unique_ptr<sim::UserProcess> process;
    std::vector<HANDLE> files;
    std::vector<HANDLE> events;
    HANDLE weakEvent = nullptr;  // an event the process may wait on but not set
    std::vector<HANDLE> closed;

    bool Is32() const { return process->Is32Bit(); }
    PEPROCESS Process() const { return process->Process(); }
};

void StartActor(Actor& actor, platform::ProcessBits bits)
{
    actor = Actor{};
    actor.process = std::make_unique<sim::UserProcess>(g_session->machine->Kernel(),
                                                       bits == platform::ProcessBits::Bits32 ? "asio32" : "asio64", bits);
    actor.events.push_back(actor.process->CreateEvent(false, false));
    actor.weakEvent = actor.process->CreateEvent(false, false, SYNCHRONIZE);
}

HANDLE Nth(const std::vector<HANDLE>& handles, uint8_t n) { return handles.empty() ? nullptr : handles[n % handles.size()]; }

// A handle for a request's event or file argument, of the kind the input picks.
HANDLE PickHandle(Reader& in, const Actor& self, const Actor& other, bool wantFile)
{
    const uint8_t kind = in.Byte();
    const uint8_t n = in.Byte();
    switch (kind % 8) {
    case 0: return wantFile ? Nth(self.files, n) : Nth(self.events, n);          // real
    case 1: return Nth(self.closed, n);                                           // closed
    case 2: return wantFile ? Nth(other.files, n) : Nth(other.events, n);        // another process's
    case 3: return wantFile ? Nth(self.events, n) : Nth(self.files, n);          // of the wrong type
    case 4: return self.weakEvent;                                                // without the access needed
    case 5: return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(in.Word()));  // made up
    case 6: return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(n) * 4);      // a small value
    default: return wantFile ? Nth(self.files, n) : reinterpret_cast<HANDLE>(~ULONG_PTR(0) - 3);
    }
}

NTSTATUS Send(Actor& actor, HANDLE file, ULONG code, const std::vector<uint8_t>& input, ULONG outSize)
{
    std::vector<uint8_t> out(outSize, 0xCD);
    ULONG returned = 0;
    g_sent = true;
    NTSTATUS status = actor.process->DeviceIoControl(file, code, input.empty() ? nullptr : input.data(),
                                                     static_cast<ULONG>(input.size()),
                                                     outSize != 0 ? out.data() : nullptr, outSize, &returned);
    if (returned > outSize) {
        Fail("a request handed back more bytes than its output buffer holds");
    }
    return status;
}

// The bytes of an event handle as the process's width sends it.
std::vector<uint8_t> HandleBytes(HANDLE h, bool is32)
{
    const ULONGLONG v = reinterpret_cast<ULONG_PTR>(h);
    std::vector<uint8_t> out(is32 ? 4 : 8);
    std::memcpy(out.data(), &v, out.size());
    return out;
}

// A create-buffers request: entries of the input's choosing (or one per channel of both directions), a buffer size
// from the table or raw, an answer sized for the process's width or not.
std::vector<uint8_t> CreateRequest(Reader& in, uint8_t shape)
{
    const uint8_t sizePick = in.Byte();
    const ULONG bufferSize = sizePick < 0xF0 ? kBufferSizes[sizePick % (sizeof(kBufferSizes) / sizeof(ULONG))] : in.Word();
    std::vector<std::pair<ULONG, ULONG>> entries;
    if ((shape & 3) == 0) {
        entries = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};  // every channel of the device
    } else {
        const uint8_t n = in.Byte() % 9;
        for (uint8_t i = 0; i < n; ++i) {
            const uint8_t e = in.Byte();
            entries.push_back({(e & 0x80) != 0 ? 1u : (e & 0x40) != 0 ? in.Word() : 0u,
                               (e & 0x20) != 0 ? in.Word() : ULONG(e & 7)});
        }
    }
    ULONG count = static_cast<ULONG>(entries.size());
    if ((shape & 4) != 0) {
        count = (shape & 8) != 0 ? in.Word() : count + 1;  // a count that does not match the entries
    }
    std::vector<uint8_t> request = Le({in.Word(), count, bufferSize});
    for (const auto& e : entries) {
        const auto b = Le({e.first, e.second});
        request.insert(request.end(), b.begin(), b.end());
    }
    return request;
}

// One step of the input; false when the input is done.
bool Step(Reader& in, Actor actors[2], int64_t& timeLeft)
{
    if (in.Done()) {
        return false;
    }
    const uint8_t op = in.Byte();
    Actor& self = actors[op >> 7];
    Actor& other = actors[(op >> 7) ^ 1];
    switch (op % 13) {
    case 0: {  // open a file on the ASIO interface
        if (self.files.size() < kFilesPerProcess) {
            HANDLE h = self.process->OpenFile(g_session->link);
            if (h != nullptr) {
                self.files.push_back(h);
            }
        }
        break;
    }
    case 1: {  // close a file: the driver sees the client go
        if (!self.files.empty()) {
            const size_t k = in.Byte() % self.files.size();
            self.process->CloseHandle(self.files[k]);
            self.closed.push_back(self.files[k]);
            self.files.erase(self.files.begin() + k);
        }
        break;
    }
    case 2: {  // any code, any lengths, any bytes
        HANDLE file = PickHandle(in, self, other, true);
        const uint8_t pick = in.Byte();
        ULONG code;
        if (pick < 0xC0) {
            code = kCodes[pick % kCodeCount];
        } else if (pick < 0xE0) {  // a neighbour: the next function, another access or method
            const ULONG base = kCodes[pick % kCodeCount];
            const ULONG variants[] = {base + 4, base - 4, base ^ 0xC000, base ^ 0x3, base ^ 0x8000, 0x1DA048};
            code = variants[(pick >> 2) % 6];
        } else {
            code = in.Word();
        }
        const uint8_t inPick = in.Byte();
        const uint8_t outPick = in.Byte();
        const ULONG inSize = inPick < 0xF0 ? inPick % 64 : inPick == 0xFF ? 4096 : (inPick & 0x0F) * 8;
        const ULONG outSize = outPick < 0xF0 ? outPick % 64 : outPick == 0xFF ? 4096 : (outPick & 0x0F) * 8;
        std::vector<uint8_t> input(inSize);
        in.Bytes(input.data(), std::min<size_t>(inSize, 64));
        Send(self, file, code, input, outSize);
        break;
    }
    case 3: {  // set-notify or start with a handle of the input's choosing, in the width it picks
        const uint8_t how = in.Byte();
        HANDLE event = PickHandle(in, self, other, false);
        std::vector<uint8_t> input = HandleBytes(event, (how & 2) != 0 ? !self.Is32() : self.Is32());
        Send(self, Nth(self.files, in.Byte()), (how & 1) != 0 ? IOCTL_ASIO_START : IOCTL_ASIO_SET_NOTIFY_EVENT, input,
             (how & 4) != 0 ? 8 : 0);
        break;
    }
    case 4: {  // a request that takes one value
        constexpr ULONG kSetters[] = {IOCTL_ASIO_SET_SAMPLE_TYPE,  IOCTL_ASIO_SET_LATENCY_INDEX,
                                      IOCTL_ASIO_CAN_SAMPLE_RATE,  IOCTL_ASIO_SET_SAMPLE_RATE,
                                      IOCTL_ASIO_CAN_IO_FORMAT,    IOCTL_ASIO_SET_IO_FORMAT,
                                      IOCTL_ASIO_GET_CHANNEL_INFO};
        const uint8_t which = in.Byte();
        const uint8_t valuePick = in.Byte();
        const ULONG value = valuePick < 0xF0 ? kValues[valuePick % (sizeof(kValues) / sizeof(ULONG))] : in.Word();
        const ULONG code = kSetters[which % 7];
        std::vector<uint8_t> input = Le({value});
        ULONG outSize = (which & 0x80) != 0 ? 8 : 0;
        if (code == IOCTL_ASIO_GET_CHANNEL_INFO) {
            input = Le({value, ULONG(which >> 3) & 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
            outSize = 52;
        }
        Send(self, Nth(self.files, in.Byte()), code, input, outSize);
        break;
    }
    case 5: {  // create buffers
        const uint8_t shape = in.Byte();
        std::vector<uint8_t> request = CreateRequest(in, shape);
        const ULONG width = self.Is32() ? 4 : 8;
        const ULONG answer = (shape & 0x30) == 0 ? 2 * width : (shape & 0x30) == 0x10 ? width : (shape >> 6) * 4;
        Send(self, Nth(self.files, in.Byte()), IOCTL_ASIO_CREATE_BUFFERS, request, answer);
        break;
    }
    case 6: {  // a request with no input, with the answer's size or none
        constexpr ULONG kPlain[] = {IOCTL_ASIO_STOP,           IOCTL_ASIO_DISPOSE_BUFFERS,   IOCTL_ASIO_RELEASE_NOTIFY_EVENT,
                                    IOCTL_ASIO_GET_CHANNELS,   IOCTL_ASIO_GET_BUFFER_SIZE,   IOCTL_ASIO_GET_LATENCIES,
                                    IOCTL_ASIO_GET_SAMPLE_RATE, IOCTL_ASIO_GET_BUFFERS_CREATED, IOCTL_ASIO_GET_IO_FORMAT,
                                    IOCTL_ASIO_GET_LATENCY_TABLE, IOCTL_ASIO_GET_SAMPLE_TYPES, IOCTL_ASIO_GET_DRIVER_NAME};
        constexpr ULONG kAnswer[] = {0, 0, 0, 16, 16, 8, 4, 4, 4, 40, 28, 64};
        const uint8_t which = in.Byte() % 12;
        Send(self, Nth(self.files, in.Byte()), kPlain[which], {}, kAnswer[which]);
        break;
    }
    case 7: {  // machine time passes: streams run, rings wrap, run events are set
        const int64_t ms = std::min<int64_t>(1 + in.Byte() % 48, timeLeft);
        if (ms > 0) {
            g_session->machine->Kernel().Sleep(ms);
            timeLeft -= ms;
        }
        break;
    }
    case 8: {  // the process rewrites one of its views: header fields, ring, anything the driver shared
        const auto views = platform::UserViews(self.Process());
        const uint8_t which = in.Byte();
        const ULONG at = in.Byte() | ULONG(in.Byte()) << 8;
        const uint8_t length = in.Byte() % 48 + 1;
        if (!views.empty()) {
            const auto& v = views[which % views.size()];
            const size_t offset = (which & 0x80) != 0 ? at % 40 : at % v.bytes;  // the header, or anywhere
            for (size_t i = 0; i < length && offset + i < v.bytes; ++i) {
                v.address[offset + i] = in.Byte();
            }
        }
        break;
    }
    case 9: {  // a new event
        if (self.events.size() < kEventsPerProcess) {
            const uint8_t how = in.Byte();
            self.events.push_back(self.process->CreateEvent((how & 1) != 0, (how & 2) != 0));
        }
        break;
    }
    case 10: {  // an event handle closed while the driver may hold its event
        if (!self.events.empty()) {
            const size_t k = in.Byte() % self.events.size();
            self.process->CloseHandle(self.events[k]);
            self.closed.push_back(self.events[k]);
            self.events.erase(self.events.begin() + k);
        }
        break;
    }
    case 11: {  // the process ends with whatever it holds; a new one of the width the input picks takes its place
        const uint8_t how = in.Byte();
        self.process->Exit();
        StartActor(self, (how & 1) != 0 ? platform::ProcessBits::Bits32 : platform::ProcessBits::Bits64);
        break;
    }
    default: {  // what a well-behaved ASIO driver sends to start streaming, on a file of its own
        if (self.files.size() < kFilesPerProcess) {
            HANDLE h = self.process->OpenFile(g_session->link);
            if (h == nullptr) {
                break;
            }
            self.files.push_back(h);
            const uint8_t how = in.Byte();
            const ULONG types[] = {16, 17, 18, 27};
            Send(self, h, IOCTL_ASIO_SET_NOTIFY_EVENT, HandleBytes(self.events[0], self.Is32()), 0);
            Send(self, h, IOCTL_ASIO_SET_SAMPLE_TYPE, Le({types[how & 3]}), 0);
            Send(self, h, IOCTL_ASIO_SET_SAMPLE_RATE, Le({(how & 4) != 0 ? 44100u : 48000u}), 0);
            Send(self, h, IOCTL_ASIO_SET_LATENCY_INDEX, Le({ULONG(how >> 3) & 7}), 8);
            const ULONG sizes[] = {96, 480, 192, 960};
            const ULONG width = self.Is32() ? 4 : 8;
            Send(self, h, IOCTL_ASIO_CREATE_BUFFERS, Le({0, 4, sizes[how >> 6], 0, 0, 0, 1, 1, 0, 1, 1}), 2 * width);
            Send(self, h, IOCTL_ASIO_START, HandleBytes(Nth(self.events, in.Byte()), self.Is32()), 0);
        }
        break;
    }
    }
    return true;
}

void StartSession()
{
    g_session = new Session;
    Session& s = *g_session;
    s.machine = std::make_unique<sim::Machine>();
    if (!NT_SUCCESS(s.machine->LoadDriver(u"usbaudio", DriverEntry))) {
        Fail("the driver did not load");
    }
    s.profile = sim::FindProfile("asio-interface")->make();
    s.bus = std::make_unique<sim::UsbPhysicalDevice>(*s.profile->usb);
    sim::UsbPhysicalDevice* bus = s.bus.get();
    s.profile->endpointRequests = [bus](const sim::ControlSetup& setup, std::vector<uint8_t>& data) {
        return bus->Iso().EndpointRequest(setup, data);
    };
    s.plugged = s.machine->Plug(*s.bus);
    if (s.plugged == nullptr || s.plugged->state != sim::DeviceState::Started) {
        Fail("the asio-interface device did not start");
    }
    s.machine->Kernel().Sleep(100);
    s.link = sim::AsioClient::FindInterface(s.plugged->pdo);
    if (s.link.empty()) {
        Fail("the device has no ASIO interface");
    }
}

// Puts the device-wide settings that clients change back to the device's start values, through a client of
// its own, and checks that no client owns buffers any more.
void RestoreSettings()
{
    sim::UserProcess process(g_session->machine->Kernel(), "restore", platform::ProcessBits::Bits64);
    HANDLE h = process.OpenFile(g_session->link);
    if (h == nullptr) {
        Fail("the ASIO interface does not open");
    }
    // Each setting is stored in the registry when set: only the ones that differ are set.
    ULONG types[8] = {};
    ULONG table[10] = {};
    ULONG rate = 0;
    ULONG created = 1;
    process.DeviceIoControl(h, IOCTL_ASIO_GET_SAMPLE_TYPES, nullptr, 0, types, sizeof types);
    process.DeviceIoControl(h, IOCTL_ASIO_GET_LATENCY_TABLE, nullptr, 0, table, sizeof table);
    process.DeviceIoControl(h, IOCTL_ASIO_GET_SAMPLE_RATE, nullptr, 0, &rate, sizeof rate);
    if (types[0] != 16) {
        process.DeviceIoControl(h, IOCTL_ASIO_SET_SAMPLE_TYPE, Le({16}).data(), 4, nullptr, 0);
    }
    if (rate != 48000) {
        process.DeviceIoControl(h, IOCTL_ASIO_SET_SAMPLE_RATE, Le({48000}).data(), 4, nullptr, 0);
    }
    if (table[0] != 4) {
        process.DeviceIoControl(h, IOCTL_ASIO_SET_LATENCY_INDEX, Le({4}).data(), 4, nullptr, 0);
    }
    process.DeviceIoControl(h, IOCTL_ASIO_GET_BUFFERS_CREATED, nullptr, 0, &created, sizeof created);
    if (created != 0) {
        Fail("buffers are still created after every client has gone");
    }
    process.CloseHandle(h);
    process.Exit();
}

// One whole 64-bit session, so that what the driver makes once and keeps is in the baseline.
void WarmUp()
{
    Actor actors[2];
    StartActor(actors[0], platform::ProcessBits::Bits64);
    StartActor(actors[1], platform::ProcessBits::Bits32);
    const uint8_t session[] = {12, 0x08, 0, 7, 40, 6, 0, 0, 6, 1, 0};
    Reader in(session, sizeof session);
    int64_t timeLeft = kTimeBudgetMs;
    while (Step(in, actors, timeLeft)) {
    }
    actors[0].process->Exit();
    actors[1].process->Exit();
    RestoreSettings();
}

void CheckBaseline()
{
    Session& s = *g_session;
    const auto summary = platform::verifier::LiveDriverPool();
    const bool poolAsBefore = summary.allocations == s.poolSummary.allocations && summary.bytes == s.poolSummary.bytes;
    const auto pool = poolAsBefore ? s.pool : DriverPool();
    for (const auto& [key, count] : pool) {
        auto it = s.pool.find(key);
        const size_t before = it != s.pool.end() ? it->second : 0;
        if (count > before) {
            char text[160];
            std::snprintf(text, sizeof text, "%zu driver allocation(s) of tag '%s', pool type %u, %zu bytes left "
                          "beyond the started device's own",
                          count - before, platform::verifier::TagText(std::get<0>(key)).c_str(),
                          static_cast<unsigned>(std::get<1>(key)), std::get<2>(key));
            Fail(text);
        }
    }
    const auto io = OutstandingIo();
    for (const auto& [text, count] : io) {
        auto it = s.io.find(text);
        if (count > (it != s.io.end() ? it->second : 0)) {
            Fail("beyond the started device's own: " + text);
        }
    }
}

}  // namespace

void RunAsioFuzzInput(const uint8_t* data, size_t size)
{
    if (size > 4096) {
        return;
    }
    if (g_session == nullptr) {
        StartSession();
        // The kept machine's threads run until the process ends: the fuzzer's exit leaves at once rather than
        // destroy the platform's statics under them (the machine cannot be taken down from an exit handler, the
        // exiting thread's own records are gone by then).
        std::atexit(LeaveRunningMachine);
        WarmUp();
        g_session->pool = DriverPool();
        g_session->poolSummary = platform::verifier::LiveDriverPool();
        g_session->io = OutstandingIo();
    }
    Actor actors[2];
    StartActor(actors[0], platform::ProcessBits::Bits64);
    StartActor(actors[1], platform::ProcessBits::Bits32);
    Reader in(data, size);
    int64_t timeLeft = kTimeBudgetMs;
    g_sent = false;
    while (Step(in, actors, timeLeft)) {
    }
    // Both processes end with whatever they hold: their handles close, the driver sees the files go.
    actors[0].process->Exit();
    actors[1].process->Exit();
    if (g_sent) {
        RestoreSettings();
    }
    CheckBaseline();
    // What the kept machine records of each run (debug prints, the requests the device saw, the packets each
    // endpoint moved) goes with it.
    g_session->machine->Kernel().ClearDebugLog();
    g_session->profile->usb->ClearRequests();
    g_session->bus->Iso().ClearRecords();
}

void FinishAsioFuzz()
{
    if (g_session == nullptr) {
        return;
    }
    Session* s = g_session;
    g_session = nullptr;
    s->machine->Unplug(s->plugged);
    s->bus.reset();
    s->machine.reset();
    s->profile.reset();
    delete s;
}
