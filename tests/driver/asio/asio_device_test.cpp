// The ASIO service of the real USB device object over the headset's 1.0 streams on the simulated bus, reached the
// way the ASIO driver reaches it: create, buffered device-control and close requests on a file named for the
// ASIO interface, sent to the driver's own dispatch routines from 64-bit and 32-bit callers. The headset's
// endpoints are made ASIO streams (a 2-channel 16-bit render stream at 44.1 and 48 kHz and a 1-channel 16-bit
// capture stream at 48 kHz). The callers are a 64-bit and a 32-bit user process of the machine, which get their
// own views of the rings.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "asio/asio_requests.h"
#include "asio/iasio_device.h"
#include "core/device_context.h"
#include "core/driver_entry.h"
#include "core/usb_audio_device.h"
#include "devices/device_profiles.h"
#include "machine/machine.h"
#include "platform/host/process_host.h"
#include "platform/process.h"
#include "stream/istream_engine.h"
#include "stream/iusb_stream_control.h"
#include "support/function_stack.h"

namespace {

constexpr UCHAR OUT_EP = 0x01;
constexpr UCHAR IN_EP = 0x82;
constexpr ULONG RENDER = 0;
constexpr ULONG CAPTURE = 1;

// The device object with every endpoint able to serve ASIO.
class AsioHeadset : public CUsbAudioDevice {
public:
    AsioHeadset() : CUsbAudioDevice(nullptr) {}
    NTSTATUS GetStreamEngineCapabilities(ULONG EngineIndex, HalCapabilities* Capabilities) override
    {
        NTSTATUS status = CUsbAudioDevice::GetStreamEngineCapabilities(EngineIndex, Capabilities);
        if (NT_SUCCESS(status)) {
            Capabilities->Flags |= HAL_CAPABILITY_ASIO;
        }
        return status;
    }
};

// One request on its way: what the I/O manager keeps for the caller until it completes.
struct Request {
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    NTSTATUS returned = STATUS_SUCCESS;
    std::vector<uint8_t> out;
};

// An open file on the ASIO interface, as one process holds it.
struct AsioFile {
    FILE_OBJECT object{};
    std::u16string name = u"\\KVASIOPrivateInterface";
    bool is32 = false;
    PEPROCESS process = nullptr;
};

std::vector<uint8_t> U32(ULONG v)
{
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}
std::vector<uint8_t> Handle(HANDLE h, bool is32)
{
    std::vector<uint8_t> b(is32 ? 4 : 8);
    const ULONGLONG v = reinterpret_cast<ULONG_PTR>(h);
    std::memcpy(b.data(), &v, b.size());
    return b;
}
ULONG At(const std::vector<uint8_t>& b, size_t offset)
{
    ULONG v = 0;
    std::memcpy(&v, b.data() + offset, 4);
    return v;
}
std::vector<uint8_t> CreateRequest(ULONG bufferSize, std::vector<std::pair<ULONG, ULONG>> entries, ULONG count = ~0u)
{
    std::vector<uint8_t> b(12 + 8 * entries.size());
    const ULONG n = count == ~0u ? static_cast<ULONG>(entries.size()) : count;
    std::memcpy(b.data() + 4, &n, 4);
    std::memcpy(b.data() + 8, &bufferSize, 4);
    for (size_t i = 0; i < entries.size(); ++i) {
        std::memcpy(b.data() + 12 + 8 * i, &entries[i].first, 4);
        std::memcpy(b.data() + 16 + 8 * i, &entries[i].second, 4);
    }
    return b;
}

class AsioDevice : public testing::Test {
protected:
    void SetUp() override { Plug(sim::FindProfile("headset")->make()); }
    void TearDown() override { Unplug(); }
    // Plugs the device and starts the device object over it with these "Settings" values (4 bytes each).
    void Plug(std::unique_ptr<sim::ProfileDevice> made, const std::map<std::u16string, ULONG>& settings = {})
    {
        profile = std::move(made);
        stack.Plug(machine, *profile->usb, DEVICE_EXTENSION_SIZE);
        for (const auto& [name, value] : settings) {
            std::vector<uint8_t> bytes(4);
            std::memcpy(bytes.data(), &value, 4);
            machine.Registry().SetValue(stack.plugged->node.driverKeyPath + u"\\Settings", name, REG_BINARY, bytes);
        }
        sim::IsoScheduler* iso = &stack.bus->Iso();
        profile->endpointRequests = [iso](const sim::ControlSetup& setup, std::vector<uint8_t>& data) {
            return iso->EndpointRequest(setup, data);
        };
        device = new (NonPagedPoolNx, USB_AUDIO_DEVICE_TAG) AsioHeadset();
        device->AddRef();
        ASSERT_EQ(device->Init(nullptr, stack.fdo, stack.lower, stack.plugged->pdo), STATUS_SUCCESS);
        ASSERT_EQ(device->GetStreamEngineCount(), 2u);
        GetDeviceContext(stack.fdo)->m_pHal = static_cast<IAudioHal*>(device);
        stack.driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
        stack.driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
        stack.driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
        InitInterfaceStrings();
        process64 = platform::CreateUserProcess("asio64", platform::ProcessBits::Bits64);
        process32 = platform::CreateUserProcess("asio32", platform::ProcessBits::Bits32);
    }
    void Unplug()
    {
        if (profile == nullptr) {
            return;
        }
        for (auto& f : files) {
            if (f) {
                Close(*f);
            }
        }
        files.clear();
        EXPECT_EQ(Views(), 0u);
        platform::EndUserProcess(process64);
        platform::EndUserProcess(process32);
        process64 = process32 = nullptr;
        if (device != nullptr) {
            GetDeviceContext(stack.fdo)->m_pHal = nullptr;
            EXPECT_EQ(device->Release(), 0u);
            device = nullptr;
        }
        stack.Unplug();
        profile.reset();
    }
    static void InitInterfaceStrings()
    {
        RtlInitUnicodeString(&g_AsioFileName, u"\\KVASIOPrivateInterface");
    }

    std::unique_ptr<Request> Begin(AsioFile& f, UCHAR major, ULONG code, const std::vector<uint8_t>& in, ULONG outSize)
    {
        auto r = std::make_unique<Request>();
        KeInitializeEvent(&r->done, NotificationEvent, FALSE);
        r->out.assign(outSize, 0xCD);
        PIRP irp = IoBuildDeviceIoControlRequest(code, stack.fdo, in.empty() ? nullptr : const_cast<uint8_t*>(in.data()),
                                                 static_cast<ULONG>(in.size()), outSize ? r->out.data() : nullptr,
                                                 outSize, FALSE, &r->done, &r->iosb);
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
        sp->MajorFunction = major;
        sp->FileObject = &f.object;
        irp->RequestorMode = UserMode;
        platform::ProcessThreadScope caller(f.process);
        r->returned = IoCallDriver(stack.fdo, irp);
        return r;
    }
    NTSTATUS Finish(Request& r)
    {
        if (r.returned == STATUS_PENDING) {
            KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, nullptr);
        }
        return r.iosb.Status;
    }
    // A request that waits for its answer; out receives the caller's output buffer as it came back.
    NTSTATUS Call(AsioFile& f, ULONG code, const std::vector<uint8_t>& in, ULONG outSize,
                  std::vector<uint8_t>* out = nullptr, ULONG* information = nullptr)
    {
        auto r = Begin(f, IRP_MJ_DEVICE_CONTROL, code, in, outSize);
        NTSTATUS status = Finish(*r);
        EXPECT_LE(r->iosb.Information, outSize) << "code " << std::hex << code;
        if (out != nullptr) {
            *out = r->out;
        }
        if (information != nullptr) {
            *information = static_cast<ULONG>(r->iosb.Information);
        }
        return status;
    }
    AsioFile& Open(bool is32 = false)
    {
        files.push_back(std::make_unique<AsioFile>());
        AsioFile& f = *files.back();
        f.is32 = is32;
        f.process = is32 ? process32 : process64;
        f.object.Type = 5;
        f.object.Size = sizeof(FILE_OBJECT);
        f.object.DeviceObject = stack.fdo;
        f.object.FileName.Buffer = f.name.data();
        f.object.FileName.Length = static_cast<USHORT>(f.name.size() * 2);
        f.object.FileName.MaximumLength = f.object.FileName.Length;
        auto r = Begin(f, IRP_MJ_CREATE, 0, {}, 0);
        EXPECT_EQ(Finish(*r), STATUS_SUCCESS);
        return f;
    }
    void Close(AsioFile& f)
    {
        auto r = Begin(f, IRP_MJ_CLOSE, 0, {}, 0);
        EXPECT_EQ(Finish(*r), STATUS_SUCCESS);
        for (auto& p : files) {
            if (p.get() == &f) {
                p.reset();
            }
        }
    }
    // A manual-reset event of the file's process; the process's end closes it.
    HANDLE NewEvent(AsioFile& f)
    {
        HANDLE h = nullptr;
        EXPECT_EQ(platform::CreateUserEvent(f.process, NotificationEvent, FALSE, EVENT_ALL_ACCESS, &h), STATUS_SUCCESS);
        return h;
    }
    bool Signalled(AsioFile& f, HANDLE event) { return platform::WaitUserObject(f.process, event, 0) == STATUS_SUCCESS; }
    size_t Views() { return platform::UserViewCount(process64) + platform::UserViewCount(process32); }
    // The header as the owner's process sees it, in its own view.
    AsioBufferHeader* UserView(ULONG slot) { return static_cast<AsioBufferHeader*>(device->GetAsioSlot(slot)->UserAddress); }
    // The sample type that GET_CHANNEL_INFO names for each output channel, then each input channel, of a
    // stereo render and a stereo capture stream.
    std::vector<ULONG> ChannelSampleTypes(AsioFile& f)
    {
        std::vector<ULONG> types;
        for (ULONG input : {0u, 1u}) {
            for (ULONG channel : {0u, 1u}) {
                std::vector<uint8_t> query(52, 0);
                std::memcpy(query.data(), &channel, 4);
                std::memcpy(query.data() + 4, &input, 4);
                std::vector<uint8_t> out;
                EXPECT_EQ(Call(f, IOCTL_ASIO_GET_CHANNEL_INFO, query, 52, &out), STATUS_SUCCESS);
                types.push_back(At(out, 16));
            }
        }
        return types;
    }
    // Creates buffers for render channels 0 and 1 and capture channel 0 with a buffer of bufferSize samples.
    NTSTATUS CreateSession(AsioFile& f, ULONG bufferSize, std::vector<uint8_t>* answer = nullptr)
    {
        return Call(f, IOCTL_ASIO_CREATE_BUFFERS, CreateRequest(bufferSize, {{0, 0}, {0, 1}, {1, 0}}),
                    f.is32 ? 8 : 16, answer);
    }
    // The shared header and ring as the owner's process sees them, through its own view.
    AsioBufferHeader* Shared(ULONG slot) { return UserView(slot); }
    uint8_t* Ring(ULONG slot) { return reinterpret_cast<uint8_t*>(Shared(slot) + 1); }
    platform::Kernel& Kernel() { return machine.Kernel(); }
    sim::IsoScheduler& Iso() { return stack.bus->Iso(); }

    sim::Machine machine;
    std::unique_ptr<sim::ProfileDevice> profile;
    FunctionStack stack;
    AsioHeadset* device = nullptr;
    std::vector<std::unique_ptr<AsioFile>> files;
    PEPROCESS process64 = nullptr;
    PEPROCESS process32 = nullptr;
};

}  // namespace

TEST_F(AsioDevice, AnswersTheParametersOfA48kHzClient)
{
    AsioFile& f = Open();
    std::vector<uint8_t> out;
    ULONG info = 0;
    EXPECT_EQ(Call(f, IOCTL_ASIO_GET_CHANNELS, {}, 16, &out, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 16u);
    EXPECT_EQ(At(out, 0), 2u);
    EXPECT_EQ(At(out, 4), 2u);
    EXPECT_EQ(At(out, 8), 1u);
    EXPECT_EQ(Call(f, IOCTL_ASIO_GET_BUFFER_SIZE, {}, 16, &out), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<ULONG>({At(out, 0), At(out, 4), At(out, 8), At(out, 12)}),
              std::vector<ULONG>({192, 2400, 960, 1}));
    EXPECT_EQ(Call(f, IOCTL_ASIO_GET_LATENCIES, {}, 8, &out), STATUS_SUCCESS);
    EXPECT_EQ(At(out, 0), 960u);
    EXPECT_EQ(At(out, 4), 1920u);
    // Setting the index answers the new latencies in the same request.
    EXPECT_EQ(Call(f, IOCTL_ASIO_SET_LATENCY_INDEX, U32(0), 8, &out, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 8u);
    EXPECT_EQ(At(out, 0), 192u);
    EXPECT_EQ(At(out, 4), 384u);
    EXPECT_EQ(Call(f, IOCTL_ASIO_SET_LATENCY_INDEX, U32(8), 8, &out, &info), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Call(f, IOCTL_ASIO_GET_SAMPLE_TYPES, {}, 64, &out, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 12u);
    EXPECT_EQ(std::vector<ULONG>({At(out, 0), At(out, 4), At(out, 8)}), std::vector<ULONG>({16, 1, 16}));
    EXPECT_EQ(Call(f, IOCTL_ASIO_GET_DRIVER_NAME, {}, 64, &out, &info), STATUS_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data())), "USB Headset");
    EXPECT_EQ(info, 12u);
    EXPECT_EQ(Call(f, IOCTL_ASIO_GET_DRIVER_NAME, {}, 5, &out, &info), STATUS_BUFFER_TOO_SMALL);
    // A needed length is never copied back as data: the caller's buffer is all the I/O manager may fill.
    EXPECT_EQ(Call(f, IOCTL_ASIO_GET_DRIVER_NAME, {}, 0, &out, &info), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(info, 0u);
    EXPECT_EQ(Call(f, IOCTL_ASIO_GET_SAMPLE_TYPES, {}, 9, &out, &info), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(info, 0u);
    EXPECT_EQ(Call(f, IOCTL_ASIO_GET_BUFFERS_CREATED, {}, 0, &out, &info), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(info, 0u);
    EXPECT_EQ(Call(f, IOCTL_ASIO_GET_BUFFERS_CREATED, {}, 2, &out, &info), STATUS_BUFFER_TOO_SMALL);

    std::vector<uint8_t> query(52, 0);
    query[0] = 1;  // output channel 1
    EXPECT_EQ(Call(f, IOCTL_ASIO_GET_CHANNEL_INFO, query, 52, &out, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 52u);
    EXPECT_EQ(At(out, 16), 16u);
    EXPECT_NE(std::string(reinterpret_cast<char*>(out.data() + 20)).find("_01 ch"), std::string::npos);
    query[0] = 2;
    EXPECT_EQ(Call(f, IOCTL_ASIO_GET_CHANNEL_INFO, query, 52, &out, &info), STATUS_INVALID_PARAMETER);

    // Rates: the render stream has 44.1 kHz, the capture stream not.
    EXPECT_EQ(Call(f, IOCTL_ASIO_CAN_SAMPLE_RATE, U32(48000), 0), STATUS_SUCCESS);
    EXPECT_EQ(Call(f, IOCTL_ASIO_CAN_SAMPLE_RATE, U32(44100), 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Call(f, IOCTL_ASIO_SET_SAMPLE_RATE, U32(2822400), 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Call(f, IOCTL_ASIO_CAN_IO_FORMAT, U32(ASIO_IO_FORMAT_DSD), 0), STATUS_UNSUCCESSFUL);
    // A sample type the service could not size buffers for is refused.
    EXPECT_EQ(Call(f, IOCTL_ASIO_SET_SAMPLE_TYPE, U32(19), 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Call(f, IOCTL_ASIO_SET_SAMPLE_TYPE, U32(16), 0), STATUS_SUCCESS);
    EXPECT_EQ(Call(f, IOCTL_ASIO_GET_IO_FORMAT, {}, 4, &out, &info), STATUS_SUCCESS);
    EXPECT_EQ(At(out, 0), 0u);
    EXPECT_EQ(Call(f, 0x1DA048 /* function 0x812 */, {}, 0), STATUS_NOT_SUPPORTED);
}

// Every code with a buffer too short, exact and oversized, from both caller widths: nothing comes back beyond
// what the operation wrote, and the short ones do nothing.
TEST_F(AsioDevice, EveryCodeWithShortExactAndOversizedBuffers)
{
    struct Row {
        ULONG code;
        ULONG in;
        ULONG out;
        ULONG written;  // Information of a successful exact request
    };
    for (bool is32 : {false, true}) {
        SCOPED_TRACE(is32 ? "32-bit" : "64-bit");
        AsioFile& f = Open(is32);
        const ULONG h = is32 ? 4 : 8;
        const Row rows[] = {
            {IOCTL_ASIO_GET_DRIVER_NAME, 0, 12, 12},   {IOCTL_ASIO_GET_CHANNELS, 0, 16, 16},
            {IOCTL_ASIO_GET_CHANNEL_INFO, 52, 52, 52}, {IOCTL_ASIO_GET_SAMPLE_TYPES, 0, 12, 12},
            {IOCTL_ASIO_GET_LATENCY_TABLE, 0, 40, 40}, {IOCTL_ASIO_SET_NOTIFY_EVENT, h, 0, 0},
            {IOCTL_ASIO_GET_BUFFERS_CREATED, 0, 4, 4}, {IOCTL_ASIO_SET_SAMPLE_TYPE, 4, 0, 0},
            {IOCTL_ASIO_SET_LATENCY_INDEX, 4, 8, 8},   {IOCTL_ASIO_GET_LATENCIES, 0, 8, 8},
            {IOCTL_ASIO_GET_SAMPLE_RATE, 0, 4, 4},     {IOCTL_ASIO_CAN_SAMPLE_RATE, 4, 0, 0},
            {IOCTL_ASIO_SET_SAMPLE_RATE, 4, 0, 0},     {IOCTL_ASIO_GET_BUFFER_SIZE, 0, 16, 16},
            {IOCTL_ASIO_CREATE_BUFFERS, 20, 2 * h, 2 * h}, {IOCTL_ASIO_START, h, 0, 0},
            {IOCTL_ASIO_STOP, 0, 0, 0},                {IOCTL_ASIO_DISPOSE_BUFFERS, 0, 0, 0},
            {IOCTL_ASIO_RELEASE_NOTIFY_EVENT, 0, 0, 0}, {IOCTL_ASIO_CAN_IO_FORMAT, 4, 0, 0},
            {IOCTL_ASIO_SET_IO_FORMAT, 4, 0, 0},       {IOCTL_ASIO_GET_IO_FORMAT, 0, 4, 4},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << std::hex << row.code);
            auto input = [&](ULONG size) {
                std::vector<uint8_t> in(size, 0);
                if (row.code == IOCTL_ASIO_SET_NOTIFY_EVENT || row.code == IOCTL_ASIO_START) {
                    std::vector<uint8_t> ev = Handle(NewEvent(f), is32);
                    std::copy(ev.begin(), ev.begin() + std::min<size_t>(ev.size(), size), in.begin());
                } else if (row.code == IOCTL_ASIO_CREATE_BUFFERS && size >= 20) {
                    in = CreateRequest(480, {{0, 0}});
                    in.resize(size, 0);
                } else if (size >= 4) {
                    const ULONG v = row.code == IOCTL_ASIO_SET_SAMPLE_TYPE ? 16 : row.code == IOCTL_ASIO_SET_LATENCY_INDEX ? 4 : row.code == IOCTL_ASIO_SET_SAMPLE_RATE || row.code == IOCTL_ASIO_CAN_SAMPLE_RATE ? 48000 : 0;
                    std::memcpy(in.data(), &v, 4);
                }
                return in;
            };
            ULONG info = 0;
            // Too short: the operation does not run (or the request asks for its length without data).
            if (row.in != 0 || row.out != 0) {
                const bool outChecked = row.in == 0 || row.code == IOCTL_ASIO_GET_CHANNEL_INFO;
                const ULONG shortIn = row.code == IOCTL_ASIO_CREATE_BUFFERS ? 0 : outChecked ? row.in : row.in - 1;
                const ULONG shortOut = outChecked && row.out != 0 ? row.out - 1 : row.out;
                NTSTATUS status = Call(f, row.code, input(shortIn), shortOut, nullptr, &info);
                if (row.code == IOCTL_ASIO_GET_BUFFERS_CREATED) {
                    EXPECT_EQ(status, STATUS_BUFFER_TOO_SMALL);
                } else if (row.code != IOCTL_ASIO_GET_DRIVER_NAME && row.code != IOCTL_ASIO_GET_SAMPLE_TYPES &&
                           row.code != IOCTL_ASIO_GET_LATENCY_TABLE && row.code != IOCTL_ASIO_GET_CHANNELS &&
                           row.code != IOCTL_ASIO_GET_CHANNEL_INFO) {
                    EXPECT_EQ(status, STATUS_SUCCESS);
                }
                EXPECT_EQ(info, 0u);
            }
            // Exact and oversized: the operation runs and answers what it wrote, never the buffer's size.
            for (ULONG extra : {0u, 8u}) {
                const ULONG in = row.in + extra;
                ULONG out = row.out != 0 ? row.out + extra : 0;
                if (row.code == IOCTL_ASIO_CREATE_BUFFERS || row.code == IOCTL_ASIO_GET_CHANNELS ||
                    row.code == IOCTL_ASIO_GET_CHANNEL_INFO) {
                    out = row.out;  // these answer only to their exact size
                }
                NTSTATUS status = Call(f, row.code, input(in), out, nullptr, &info);
                if (NT_SUCCESS(status)) {
                    EXPECT_EQ(info, row.written) << "extra " << extra;
                } else {
                    EXPECT_EQ(info, 0u);
                }
                if (row.code == IOCTL_ASIO_CREATE_BUFFERS && NT_SUCCESS(status)) {
                    EXPECT_EQ(Call(f, IOCTL_ASIO_DISPOSE_BUFFERS, {}, 0), STATUS_SUCCESS);
                }
                if (row.code == IOCTL_ASIO_SET_NOTIFY_EVENT && extra == 0) {
                    EXPECT_EQ(Call(f, IOCTL_ASIO_RELEASE_NOTIFY_EVENT, {}, 0), STATUS_SUCCESS);
                }
            }
        }
        Close(f);
    }
}

TEST_F(AsioDevice, CreateBuffersRefusesEntriesBeyondItsInputAndAnswersOnlyWithTheExactLength)
{
    AsioFile& f = Open();
    // Forty entries claimed, one present.
    EXPECT_EQ(Call(f, IOCTL_ASIO_CREATE_BUFFERS, CreateRequest(480, {{0, 0}}, 40), 16), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Call(f, IOCTL_ASIO_CREATE_BUFFERS, CreateRequest(480, {{0, 0}}, 0x20000000), 16),
              STATUS_INVALID_PARAMETER);
    // An answer of room for one address on a device with two ASIO streams: nothing stays.
    EXPECT_EQ(Call(f, IOCTL_ASIO_CREATE_BUFFERS, CreateRequest(480, {{0, 0}}), 8), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(device->GetAsioSlot(RENDER)->Buffer, nullptr);
    EXPECT_EQ(device->GetAsioSlot(CAPTURE)->Buffer, nullptr);
    EXPECT_EQ(Views(), 0u);
    // A mapping that fails undoes the request.
    platform::FailUserMappings(true);
    EXPECT_EQ(CreateSession(f, 480), STATUS_INSUFFICIENT_RESOURCES);
    platform::FailUserMappings(false);
    EXPECT_EQ(device->GetAsioSlot(RENDER)->Buffer, nullptr);
    std::vector<uint8_t> out;
    EXPECT_EQ(Call(f, IOCTL_ASIO_GET_BUFFERS_CREATED, {}, 4, &out), STATUS_SUCCESS);
    EXPECT_EQ(At(out, 0), 0u);
    // The client that failed stays the owner until it goes.
    AsioFile& narrow = Open(true);
    EXPECT_EQ(Call(narrow, IOCTL_ASIO_CREATE_BUFFERS, CreateRequest(480, {{0, 0}}), 8), STATUS_INVALID_PARAMETER);
    Close(f);

    // A 32-bit caller receives two 4-byte addresses.
    ULONG info = 0;
    EXPECT_EQ(Call(narrow, IOCTL_ASIO_CREATE_BUFFERS, CreateRequest(480, {{0, 0}}), 8, &out, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 8u);
    for (ULONG slot : {RENDER, CAPTURE}) {
        const auto address = reinterpret_cast<ULONG_PTR>(device->GetAsioSlot(slot)->UserAddress);
        EXPECT_LT(address, 0x100000000ull) << "a 32-bit process's view lies below 4 GB";
        EXPECT_EQ(At(out, 4 * slot), static_cast<ULONG>(address));
    }
    // Only the render stream was named: it is the notify stream.
    EXPECT_EQ(device->GetAsioRing(RENDER).Notify, 1u);
    EXPECT_EQ(device->GetAsioRing(CAPTURE).Selected, 0u);
    // A second create from the owner leaves the buffers as they are.
    EXPECT_EQ(Call(narrow, IOCTL_ASIO_CREATE_BUFFERS, CreateRequest(480, {{0, 0}}), 8), STATUS_INVALID_PARAMETER);
    EXPECT_NE(device->GetAsioSlot(RENDER)->Buffer, nullptr);
}

TEST_F(AsioDevice, OnlyTheOwnerCreatesStartsStopsAndDisposes)
{
    AsioFile& owner = Open();
    AsioFile& other = Open();
    ASSERT_EQ(CreateSession(owner, 480), STATUS_SUCCESS);
    EXPECT_EQ(CreateSession(other, 480), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Call(other, IOCTL_ASIO_START, Handle(NewEvent(other), false), 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Call(other, IOCTL_ASIO_STOP, {}, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Call(other, IOCTL_ASIO_DISPOSE_BUFFERS, {}, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Call(owner, IOCTL_ASIO_STOP, {}, 0), STATUS_INVALID_PARAMETER) << "not started";
    EXPECT_EQ(Call(owner, IOCTL_ASIO_DISPOSE_BUFFERS, {}, 0), STATUS_SUCCESS);
    EXPECT_EQ(CreateSession(other, 480), STATUS_SUCCESS) << "no owner any more";
}

// A 48 kHz, 16-bit, 2-channel session with a buffer of 480 samples: 2 ms transfers, four in flight.
TEST_F(AsioDevice, A48kHzSessionMovesARampOutAndACounterIn)
{
    AsioFile& f = Open();
    ASSERT_EQ(Call(f, IOCTL_ASIO_SET_SAMPLE_RATE, U32(48000), 0), STATUS_SUCCESS);
    std::vector<uint8_t> answer;
    ASSERT_EQ(CreateSession(f, 480, &answer), STATUS_SUCCESS);
    AsioBufferHeader* render = Shared(RENDER);
    AsioBufferHeader* capture = Shared(CAPTURE);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(render), At(answer, 0) | static_cast<ULONGLONG>(At(answer, 4)) << 32);
    EXPECT_NE(static_cast<void*>(render), static_cast<void*>(device->GetAsioSlot(RENDER)->Buffer))
        << "the process has a view of its own";
    EXPECT_EQ(render->DataBytes, 7680u);
    EXPECT_EQ(capture->DataBytes, 3840u);
    EXPECT_EQ(std::vector<ULONG>({render->Selected, render->Direction, render->Channels, render->FirstChannel,
                                  render->Notify}),
              std::vector<ULONG>({1, 0, 2, 0, 0}));
    EXPECT_EQ(std::vector<ULONG>({capture->Selected, capture->Direction, capture->Channels, capture->Notify}),
              std::vector<ULONG>({1, 1, 1, 1}));
    // The render ring holds a ramp of 16-bit frame numbers; the device must receive it in order across wraps.
    auto* ramp = reinterpret_cast<uint16_t*>(Ring(RENDER));
    for (ULONG i = 0; i < 1920; ++i) {
        ramp[2 * i] = static_cast<uint16_t>(i);
        ramp[2 * i + 1] = static_cast<uint16_t>(~i);
    }
    HANDLE runHandle = NewEvent(f);
    ASSERT_EQ(Call(f, IOCTL_ASIO_START, Handle(runHandle, false), 0), STATUS_SUCCESS);
    EXPECT_TRUE(device->IsAsioRunning());
    EXPECT_EQ(render->Threshold, 48u * 4 * 2 * 4);
    EXPECT_EQ(render->StartOffset, 0u);
    EXPECT_EQ(render->Position, render->Threshold) << "the transfers in flight were filled from the ring's start";
    Kernel().Sleep(100);  // 2.5 rings
    ASSERT_TRUE(Kernel().WaitFor([&] { return Iso().SinkSize(OUT_EP) >= 4 * 7680; }, 500));

    const std::vector<uint8_t> sink = Iso().SinkBytes(OUT_EP);
    const auto* frames = reinterpret_cast<const uint16_t*>(sink.data());
    const size_t count = sink.size() / 4;
    ASSERT_GE(count, 2 * 1920u);
    for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(frames[2 * i], static_cast<uint16_t>(i % 1920)) << "frame " << i;
        ASSERT_EQ(frames[2 * i + 1], static_cast<uint16_t>(~(i % 1920)));
    }
    // The capture ring holds the device's counting bytes, in order, up to the capture position.
    const ULONG written = device->GetAsioRing(CAPTURE).Position;
    EXPECT_EQ(capture->Position, written);
    const uint8_t* in = Ring(CAPTURE);
    for (ULONG i = 1; i < 3840; ++i) {
        if (i != written) {
            ASSERT_EQ(static_cast<uint8_t>(in[i] - in[i - 1]), 1u) << "byte " << i;
        }
    }
    // Each finished capture transfer is counted in the notify stream's header and sets the run event.
    EXPECT_GT(capture->PacketCount, 0u);
    EXPECT_TRUE(Signalled(f, runHandle));

    ASSERT_EQ(Call(f, IOCTL_ASIO_STOP, {}, 0), STATUS_SUCCESS);
    EXPECT_FALSE(device->IsAsioRunning());
    EXPECT_FALSE(Signalled(f, runHandle));
    const ULONG packets = capture->PacketCount;
    Kernel().Sleep(20);
    EXPECT_EQ(capture->PacketCount, packets) << "nothing runs after the stop";
    EXPECT_TRUE(std::all_of(Ring(RENDER), Ring(RENDER) + 7680, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(Ring(CAPTURE), Ring(CAPTURE) + 3840, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(Call(f, IOCTL_ASIO_DISPOSE_BUFFERS, {}, 0), STATUS_SUCCESS);
    EXPECT_EQ(Views(), 0u);
}

// A process that rewrites every field of its headers while streaming, then closes without stopping: the driver
// keeps to its own record of each ring and leaves nothing behind.
TEST_F(AsioDevice, AHostileProcessCannotMoveTheDriverOutsideItsRings)
{
    AsioFile& f = Open();
    ASSERT_EQ(CreateSession(f, 96), STATUS_SUCCESS);
    ASSERT_EQ(Call(f, IOCTL_ASIO_START, Handle(NewEvent(f), false), 0), STATUS_SUCCESS);
    // Buffer of 96 samples: 1 ms transfers, two in flight, output one transfer before the ring's end.
    EXPECT_EQ(device->GetAsioRing(RENDER).StartOffset, 7680u - 192);
    EXPECT_EQ(device->GetAsioRing(RENDER).Threshold, 384u);
    for (int round = 0; round < 20; ++round) {
        for (ULONG slot : {RENDER, CAPTURE}) {
            AsioBufferHeader* h = UserView(slot);
            h->Position = 0xFFFFFFF0u - round;
            h->DataBytes = 0x7FFFFFFF;
            h->Channels = 64;
            h->Selected = round & 1;
            h->Notify = 1;
        }
        Kernel().Sleep(3);
    }
    EXPECT_EQ(device->GetAsioRing(RENDER).DataBytes, 7680u);
    EXPECT_EQ(device->GetAsioRing(CAPTURE).DataBytes, 3840u);
    EXPECT_LT(device->GetAsioRing(RENDER).Position, 7680u);
    EXPECT_LT(device->GetAsioRing(CAPTURE).Position, 3840u);
    // Closing the handle mid-stream stops and disposes of everything.
    Close(f);
    EXPECT_FALSE(device->IsAsioRunning());
    EXPECT_EQ(device->GetAsioSlot(RENDER)->Buffer, nullptr);
    EXPECT_EQ(device->GetAsioSlot(RENDER)->Client, nullptr);
    EXPECT_EQ(Views(), 0u);
    const unsigned submitted = Iso().Submitted(OUT_EP);
    Kernel().Sleep(20);
    EXPECT_EQ(Iso().Submitted(OUT_EP), submitted) << "the stream stopped with its last client";
}

TEST_F(AsioDevice, DisposeWhileRunningStopsTheStreamsBeforeTheRingsGo)
{
    AsioFile& f = Open();
    ASSERT_EQ(CreateSession(f, 480), STATUS_SUCCESS);
    ASSERT_EQ(Call(f, IOCTL_ASIO_START, Handle(NewEvent(f), false), 0), STATUS_SUCCESS);
    Kernel().Sleep(10);
    EXPECT_EQ(Call(f, IOCTL_ASIO_DISPOSE_BUFFERS, {}, 0), STATUS_SUCCESS);
    EXPECT_FALSE(device->IsAsioRunning());
    EXPECT_EQ(device->GetAsioSlot(CAPTURE)->Buffer, nullptr);
    Kernel().Sleep(20);  // any message for a freed ring would be seen by the address sanitizer
    EXPECT_EQ(Iso().InFlight(OUT_EP), 0u);
    EXPECT_EQ(Iso().InFlight(IN_EP), 0u);
}

TEST_F(AsioDevice, D3WhileStreamingStopsAndAStopParkedInD3CompletesOnD0)
{
    AsioFile& f = Open();
    ASSERT_EQ(CreateSession(f, 480), STATUS_SUCCESS);
    HANDLE runHandle = NewEvent(f);
    ASSERT_EQ(Call(f, IOCTL_ASIO_START, Handle(runHandle, false), 0), STATUS_SUCCESS);
    Kernel().Sleep(10);
    POWER_STATE power;
    power.DeviceState = PowerDeviceD3;
    device->PowerChangeState(power);
    EXPECT_TRUE(device->IsAsioStoppedByPower());
    EXPECT_FALSE(device->IsAsioRunning());
    EXPECT_FALSE(Signalled(f, runHandle));
    Kernel().Sleep(5);
    const unsigned submitted = Iso().Submitted(IN_EP);
    Kernel().Sleep(10);
    EXPECT_EQ(Iso().Submitted(IN_EP), submitted) << "stopped in D3";

    auto stop = Begin(f, IRP_MJ_DEVICE_CONTROL, IOCTL_ASIO_STOP, {}, 0);
    EXPECT_EQ(stop->returned, STATUS_PENDING);
    EXPECT_EQ(Call(f, IOCTL_ASIO_STOP, {}, 0), STATUS_INVALID_PARAMETER) << "one stop is parked already";
    Kernel().Sleep(10);
    EXPECT_EQ(KeReadStateEvent(&stop->done), 0);

    power.DeviceState = PowerDeviceD0;
    device->PowerChangeState(power);
    EXPECT_EQ(Finish(*stop), STATUS_SUCCESS);
    EXPECT_FALSE(device->IsAsioStoppedByPower());
    EXPECT_FALSE(device->IsAsioRunning());
    EXPECT_TRUE(std::all_of(Ring(RENDER), Ring(RENDER) + 7680, [](uint8_t b) { return b == 0; }));

    // Without a stop in between, D0 restarts the streams and resets the rings.
    ASSERT_EQ(Call(f, IOCTL_ASIO_START, Handle(NewEvent(f), false), 0), STATUS_SUCCESS);
    power.DeviceState = PowerDeviceD3;
    device->PowerChangeState(power);
    power.DeviceState = PowerDeviceD0;
    device->PowerChangeState(power);
    EXPECT_TRUE(device->IsAsioRunning());
    EXPECT_EQ(Shared(CAPTURE)->PacketCount, 0u);
    ASSERT_TRUE(Kernel().WaitFor([&] { return Shared(CAPTURE)->PacketCount > 2; }, 100));

    // A stop parked in D3 on a device that is then stopped for removal is answered, not left waiting for D0.
    power.DeviceState = PowerDeviceD3;
    device->PowerChangeState(power);
    auto orphan = Begin(f, IRP_MJ_DEVICE_CONTROL, IOCTL_ASIO_STOP, {}, 0);
    EXPECT_EQ(orphan->returned, STATUS_PENDING);
    EXPECT_EQ(device->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(Finish(*orphan), STATUS_DEVICE_NOT_CONNECTED);
}

// A stored rate of the other io format ("ASIOMLSampleRate" 2822400 reaches a new PCM client) is refused by the
// create, which then leaves no buffers behind and says so; the same client creates once its rate fits.
TEST_F(AsioDevice, ACreateRefusedForItsRateLeavesNoBuffersCreated)
{
    Unplug();
    Plug(sim::FindProfile("headset")->make(), {{u"ASIOMLSampleRate", 2822400}});
    AsioFile& f = Open();
    std::vector<uint8_t> out;
    ASSERT_EQ(Call(f, IOCTL_ASIO_GET_SAMPLE_RATE, {}, 4, &out), STATUS_SUCCESS);
    ASSERT_EQ(At(out, 0), 2822400u);
    EXPECT_EQ(CreateSession(f, 480), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Call(f, IOCTL_ASIO_GET_BUFFERS_CREATED, {}, 4, &out), STATUS_SUCCESS);
    EXPECT_EQ(At(out, 0), 0u);
    EXPECT_EQ(device->GetAsioSlot(RENDER)->Buffer, nullptr);
    EXPECT_EQ(Views(), 0u);

    ASSERT_EQ(Call(f, IOCTL_ASIO_SET_SAMPLE_RATE, U32(48000), 0), STATUS_SUCCESS);
    EXPECT_EQ(CreateSession(f, 480), STATUS_SUCCESS);
    EXPECT_EQ(Call(f, IOCTL_ASIO_GET_BUFFERS_CREATED, {}, 4, &out), STATUS_SUCCESS);
    EXPECT_EQ(At(out, 0), 1u);
}

// A client that set 24-bit samples while 16-bit is the type in effect: its rings hold 40 ms of 24-bit frames, whole
// frames, and its streams carry 24-bit samples, also after it names another type while its buffers exist. At 8,
// 16 and 32 kHz, where a ring sized for 16-bit samples would end inside a 24-bit frame, a ramp of frames reaches the
// device whole and in order across the ring's wraps. Every channel description names the type the rings carry, to
// the owner before and after its create and to another client while the buffers exist; the type in effect would
// have the client read 24-bit rings as 16-bit samples.
TEST_F(AsioDevice, A24BitOwnerWhile16BitIsInEffectGetsRingsOf40msOfWholeFrames)
{
    constexpr ULONG kFrameBytes = 6;  // 24-bit stereo
    for (const ULONG rate : {8000u, 16000u, 32000u}) {
        SCOPED_TRACE(rate);
        Unplug();
        // Stereo render on OUT 0x01 and stereo capture on IN 0x82, 16 and 24-bit: at these rates 40 ms of 16-bit
        // stereo is no whole number of 24-bit stereo frames.
        Plug(sim::MakeAsioInterface({8000, 16000, 32000}));
        AsioFile& f = Open();
        ASSERT_EQ(Call(f, IOCTL_ASIO_SET_SAMPLE_TYPE, U32(17), 0), STATUS_SUCCESS);
        ASSERT_EQ(Call(f, IOCTL_ASIO_SET_SAMPLE_RATE, U32(rate), 0), STATUS_SUCCESS);
        ASSERT_EQ(device->GetAsioSampleType(), 16u) << "the type in effect changes only at a close";
        EXPECT_EQ(ChannelSampleTypes(f), (std::vector<ULONG>{17, 17, 17, 17}));
        ASSERT_EQ(CreateSession(f, rate / 100), STATUS_SUCCESS);  // 10 ms
        const ULONG ringBytes = kFrameBytes * rate * 40 / 1000;
        EXPECT_EQ(Shared(RENDER)->DataBytes, ringBytes);
        EXPECT_EQ(Shared(CAPTURE)->DataBytes, ringBytes);
        // The owner names 16-bit samples now: what its buffers hold stays.
        ASSERT_EQ(Call(f, IOCTL_ASIO_SET_SAMPLE_TYPE, U32(16), 0), STATUS_SUCCESS);
        EXPECT_EQ(ChannelSampleTypes(f), (std::vector<ULONG>{17, 17, 17, 17}));
        AsioFile& other = Open();
        EXPECT_EQ(ChannelSampleTypes(other), (std::vector<ULONG>{17, 17, 17, 17}));
        Close(other);

        // Frame i of the ring holds i on the left and its complement on the right, 24 bits each.
        const ULONG frames = Shared(RENDER)->DataBytes / kFrameBytes;
        auto sample = [](uint32_t v, const uint8_t* at) { return std::memcmp(at, &v, 3) == 0; };
        for (ULONG i = 0; i < frames; ++i) {
            const uint32_t left = i;
            const uint32_t right = ~i & 0xFFFFFF;
            std::memcpy(Ring(RENDER) + i * kFrameBytes, &left, 3);
            std::memcpy(Ring(RENDER) + i * kFrameBytes + 3, &right, 3);
        }
        ASSERT_EQ(Call(f, IOCTL_ASIO_START, Handle(NewEvent(f), false), 0), STATUS_SUCCESS);
        ASSERT_TRUE(Kernel().WaitFor([&] { return Iso().SinkSize(OUT_EP) >= 3 * frames * kFrameBytes; }, 500));
        const std::vector<uint8_t> sink = Iso().SinkBytes(OUT_EP);
        ASSERT_EQ(sink.size() % kFrameBytes, 0u);
        for (size_t k = 0; k < sink.size() / kFrameBytes; ++k) {
            const uint32_t i = static_cast<uint32_t>(k % frames);
            ASSERT_TRUE(sample(i, &sink[k * kFrameBytes]) && sample(~i & 0xFFFFFF, &sink[k * kFrameBytes + 3]))
                << "frame " << k;
        }
        ASSERT_EQ(Call(f, IOCTL_ASIO_STOP, {}, 0), STATUS_SUCCESS);
        EXPECT_EQ(Call(f, IOCTL_ASIO_DISPOSE_BUFFERS, {}, 0), STATUS_SUCCESS);
    }
}

namespace {

// A wave-like client of the render stream (priority 3): fills its packets with its own byte and keeps the owners
// of the format messages it hears.
struct WaveClient {
    static void OnMessage(PVOID context, PVOID argument1, PVOID)
    {
        auto* self = static_cast<WaveClient*>(context);
        auto* m = static_cast<StreamEngineMessage*>(argument1);
        std::lock_guard<std::mutex> g(self->lock);
        if (m->Type == STREAM_ENGINE_MSG_RENDER && m->Owner == self->record) {
            std::memset(m->Buffer.Data, 0x11, m->Buffer.Length);
        } else if (m->Type == STREAM_ENGINE_MSG_FORMAT && (m->Format.MsPerTransfer & STREAM_FORMAT_CHANGED) != 0) {
            self->owners.push_back(m->Owner == self->record);
        }
    }
    std::mutex lock;
    StreamClient* record = nullptr;
    std::vector<bool> owners;  // for each owner change: whether this client became the owner
};

}  // namespace

TEST_F(AsioDevice, TakesTheStreamFromAPlayingWaveClientAndHandsItBackWhenItStops)
{
    IStreamEngine* engine = nullptr;
    ASSERT_EQ(device->GetStreamEngine(RENDER, &engine), STATUS_SUCCESS);
    IUsbStreamControl* stream = nullptr;
    ASSERT_EQ(engine->QueryInterface(IID_IUsbStreamControl, reinterpret_cast<PVOID*>(&stream)), STATUS_SUCCESS);
    WaveClient wave;
    WAVEFORMATEXTENSIBLE format{};
    ULONG index = 0;
    for (; index < engine->GetFormatCount(); ++index) {
        ASSERT_EQ(engine->GetFormat(index, &format), STATUS_SUCCESS);
        if (format.Format.nSamplesPerSec == 48000) {
            break;
        }
    }
    ASSERT_EQ(stream->RegisterClient(STREAM_CLIENT_PRIORITY_WAVE, &format, 5, 3, WaveClient::OnMessage, &wave,
                                     &wave.record),
              STATUS_SUCCESS);
    ULONG ms = 0;
    ULONG frame = 0;
    ASSERT_EQ(stream->OpenClient(wave.record->Registration, &ms, &frame), STATUS_SUCCESS);
    ASSERT_EQ(stream->RunClient(wave.record->Registration, frame + 2, &ms, nullptr), STATUS_SUCCESS);
    Kernel().Sleep(20);
    auto lastPacketByte = [&] {
        const std::vector<sim::IsoScheduler::Packet> packets = Iso().Packets(OUT_EP);
        return packets.empty() || packets.back().bytes.empty() ? -1 : packets.back().bytes.back();
    };
    EXPECT_EQ(lastPacketByte(), 0x11);

    AsioFile& f = Open();
    ASSERT_EQ(CreateSession(f, 480), STATUS_SUCCESS);
    std::memset(Ring(RENDER), 0x22, 7680);
    ASSERT_EQ(Call(f, IOCTL_ASIO_START, Handle(NewEvent(f), false), 0), STATUS_SUCCESS);
    Kernel().Sleep(20);
    EXPECT_EQ(lastPacketByte(), 0x22) << "the ASIO client owns the stream";
    ASSERT_EQ(Call(f, IOCTL_ASIO_STOP, {}, 0), STATUS_SUCCESS);
    Kernel().Sleep(20);
    EXPECT_EQ(lastPacketByte(), 0x11) << "handed back to the wave client";
    {
        std::lock_guard<std::mutex> g(wave.lock);
        EXPECT_EQ(wave.owners, std::vector<bool>({true, false, true}));
    }
    EXPECT_EQ(Call(f, IOCTL_ASIO_DISPOSE_BUFFERS, {}, 0), STATUS_SUCCESS);
    EXPECT_EQ(stream->StopClient(wave.record->Registration, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(stream->CloseClient(wave.record->Registration), STATUS_SUCCESS);
    EXPECT_EQ(stream->UnregisterClient(wave.record->Registration), STATUS_SUCCESS);
    stream->Release();
}
