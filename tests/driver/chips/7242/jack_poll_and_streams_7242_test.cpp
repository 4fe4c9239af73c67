// The jack poll of product 1E7D:3750 on machine time, and the render stream's format lists by output type.
#include "chip_7242_fixture.h"

#include <atomic>
#include <thread>

#include "chips/7242/stream_nodes_7242.h"
#include "chips/7242/terminals_7242.h"
#include "stream/iusb_stream_control.h"
#include "function/node_kinds.h"
#include "platform/host/kernel_host.h"

namespace {

using Access = sim::Chip7242::Access;

size_t JackReads(const sim::Chip7242& chip)
{
    size_t reads = 0;
    for (const Access& access : chip.Log()) {
        reads += access.kind == Access::JackRead;
    }
    return reads;
}

TEST_F(Chip7242Test, JackPollEvery50msMovesTheStateAndTheForcedMute)
{
    ASSERT_EQ(StartChip(0x1E7D, 0x3750, 0x9F, 0x83), STATUS_SUCCESS);
    auto* unit11 = UnitOf<CFeatureUnit7242HpSense>(ID7242_LINE_AA_UNIT);
    auto& device11 = DeviceUnit(ID7242_LINE_AA_UNIT);
    platform::Kernel& kernel = machine.Kernel();
    Chip().ClearLog();
    ASSERT_EQ(object->Start(), STATUS_SUCCESS);
    // The first read comes at once and the forced mute goes on; then one read every 50 ms.
    ASSERT_TRUE(kernel.WaitFor([&] { return JackReads(Chip()) >= 1; }, 10));
    EXPECT_TRUE(kernel.WaitFor([&] { return unit11->ForcedMute() == 1; }, 10));
    EXPECT_EQ(device11.Current(1, 0), 1);
    const int64_t start = kernel.Now();
    ASSERT_TRUE(kernel.WaitFor([&] { return JackReads(Chip()) >= 11; }, 1000));
    EXPECT_NEAR(double(kernel.Now() - start) / 10000.0, 500.0, 50.0);

    // Headphones: the first sample moves to a quarter level, thirty in a row (1.5 s) to silence.
    Chip().SetHeadphonesPlugged(true);
    ASSERT_TRUE(kernel.WaitFor([&] { return Hal()->JackState() == JACK_NOTIFY_ATTENUATE; }, 100));
    EXPECT_EQ(unit11->ForcedMute(), 0);
    EXPECT_EQ(device11.Current(1, 0), 0);
    const int64_t plugged = kernel.Now();
    ASSERT_TRUE(kernel.WaitFor([&] { return Hal()->JackState() == JACK_NOTIFY_SILENCE; }, 3000));
    EXPECT_NEAR(double(kernel.Now() - plugged) / 10000.0, 29 * 50.0, 60.0);
    // Unplugged: back to 0 only after thirty samples without headphones, the forced mute on again.
    Chip().SetHeadphonesPlugged(false);
    kernel.Sleep(1000);
    EXPECT_EQ(Hal()->JackState(), JACK_NOTIFY_SILENCE) << "a mixture changes nothing from state 2";
    ASSERT_TRUE(kernel.WaitFor([&] { return Hal()->JackState() == JACK_NOTIFY_NONE; }, 1000));
    EXPECT_EQ(device11.Current(1, 0), 1);

    // Stop ends the poll: no read after it.
    ASSERT_EQ(object->Stop(), STATUS_SUCCESS);
    const size_t reads = JackReads(Chip());
    kernel.Sleep(500);
    EXPECT_EQ(JackReads(Chip()), reads);
}

TEST_F(Chip7242Test, NoPollThreadOnOtherProductsAndNoForcedMuteWithoutUnit11)
{
    ASSERT_EQ(StartChip(), STATUS_SUCCESS);
    ASSERT_EQ(object->Start(), STATUS_SUCCESS);
    EXPECT_FALSE(Hal()->IsJackPollRunning());
    machine.Kernel().Sleep(200);
    EXPECT_EQ(JackReads(Chip()), 0u);
    Unplug();

    // On the polling product a switch can remove unit 11: the poll still follows the jack for the stream.
    ASSERT_EQ(StartChip(0x1E7D, 0x3750, 0x9F, 0x83, {{u"DisableLineInAAUnit", 1}}), STATUS_SUCCESS);
    ITopoNode* gone = nullptr;
    EXPECT_FALSE(NT_SUCCESS(Hal()->FindUnitById(ID7242_LINE_AA_UNIT, &gone)));
    Chip().SetHeadphonesPlugged(true);
    ASSERT_EQ(object->Start(), STATUS_SUCCESS);
    EXPECT_TRUE(machine.Kernel().WaitFor([&] { return Hal()->JackState() == JACK_NOTIFY_ATTENUATE; }, 200));
    EXPECT_EQ(object->Stop(), STATUS_SUCCESS);
}

// The formats of the engine as (tag, rate, channels).
std::vector<std::tuple<USHORT, ULONG, WORD>> Formats(IStreamEngine* engine)
{
    std::vector<std::tuple<USHORT, ULONG, WORD>> formats;
    for (ULONG i = 0; i < engine->GetFormatCount(); ++i) {
        WAVEFORMATEXTENSIBLE format = {};
        engine->GetFormat(i, &format);
        formats.emplace_back(WaveFormatDataTag(format), format.Format.nSamplesPerSec, format.Format.nChannels);
    }
    return formats;
}

TEST_F(Chip7242Test, OutputTypeChangeRenamesTheStreamAndRebuildsItsFormats)
{
    ASSERT_EQ(StartChip(), STATUS_SUCCESS);
    IStreamEngine* render = Engine(0);
    ITopoNode* selectorNode = nullptr;
    for (ULONG i = 0; i < object->GetNodeCount(); ++i) {
        ITopoNode* node = nullptr;
        object->GetNode(i, &node);
        selectorNode = node->GetKind() == NODE_KIND_OUTPUT_TYPE_SELECTOR ? node : selectorNode;
    }
    ASSERT_NE(selectorNode, nullptr);
    IOutputTypeSelector* selector = nullptr;
    ASSERT_EQ(selectorNode->QueryInterface(IID_IOutputTypeSelector, reinterpret_cast<PVOID*>(&selector)),
              STATUS_SUCCESS);
    const auto count = [&](USHORT tag, ULONG rate) {
        auto formats = Formats(render);
        return std::count_if(formats.begin(), formats.end(),
                             [&](const auto& f) { return std::get<0>(f) == tag && std::get<1>(f) == rate; });
    };
    WCHAR name[STREAM_ENGINE_NAME_CHARS] = {};
    // Before any naming the descriptor's formats stand, the single 96 kHz setting included.
    EXPECT_EQ(count(1, 96000), 1);

    const struct {
        ULONG kind;
        const char16_t* name;
        long ac3, pcm96k;
    } steps[] = {
        {ENDPOINT_KIND_SPDIF, u"SPDIFOut00", 3, 1},
        {ENDPOINT_KIND_HP, u"HPOut00", 0, 1},
        {ENDPOINT_KIND_SPK, u"SPKOut00", 0, 0},
        {ENDPOINT_KIND_SPDIF, u"SPDIFOut00", 3, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.kind);
        Chip().ClearLog();
        EXPECT_EQ(selector->SetKind(step.kind), STATUS_SUCCESS);
        EXPECT_EQ(render->GetEndpointKind(), step.kind);
        render->GetName(name);
        EXPECT_EQ(std::u16string(name), step.name);
        EXPECT_EQ(count(0x0092, 44100) + count(0x0092, 48000) + count(0x0092, 96000), step.ac3);
        EXPECT_EQ(count(1, 96000), step.pcm96k);
        EXPECT_EQ(Chip().RegisterWrites().size(), 3u) << "the type's three registers";
    }
    // Naming it for S/PDIF again adds nothing twice.
    EXPECT_EQ(render->SetName(u"SPDIFOut00"), STATUS_SUCCESS);
    EXPECT_EQ(count(0x0092, 48000), 1);
    EXPECT_EQ(count(1, 96000), 1);
    EXPECT_EQ(count(1, 48000), 1) << "S/PDIF shows the 2-channel list";
    selector->Release();
}

}  // namespace

namespace {

void IgnoreMessages(PVOID, PVOID, PVOID) {}

// Opens the render stream for one of its formats (found by tag and rate) and returns the chip's register writes
// of the opening; the first alternate-setting selection must come before them.
std::vector<std::pair<uint8_t, uint16_t>> OpenWrites(Chip7242Test* test, IStreamEngine* engine, sim::Chip7242& chip,
                                                     sim::UsbDevice& usb, USHORT tag, ULONG rate)
{
    WAVEFORMATEXTENSIBLE format = {};
    for (ULONG i = 0; i < engine->GetFormatCount(); ++i) {
        WAVEFORMATEXTENSIBLE candidate = {};
        engine->GetFormat(i, &candidate);
        if (WaveFormatDataTag(candidate) == tag && candidate.Format.nSamplesPerSec == rate) {
            format = candidate;
        }
    }
    EXPECT_NE(format.Format.nSamplesPerSec, 0u);
    IUsbStreamControl* control = nullptr;
    EXPECT_EQ(engine->QueryInterface(IID_IUsbStreamControl, reinterpret_cast<PVOID*>(&control)), STATUS_SUCCESS);
    StreamClient* client = nullptr;
    EXPECT_EQ(control->RegisterClient(3, &format, 10, 3, IgnoreMessages, test, &client), STATUS_SUCCESS);
    chip.ClearLog();
    usb.ClearRequests();
    ULONG ms = 10;
    ULONG frame = 0;
    EXPECT_EQ(control->OpenClient(client->Registration, &ms, &frame), STATUS_SUCCESS);
    const auto writes = chip.RegisterWrites();
    const auto requests = usb.Requests();
    EXPECT_TRUE(!requests.empty() && requests.front().function == URB_FUNCTION_SELECT_INTERFACE)
        << "the alternate setting is selected before the chip is told";
    EXPECT_EQ(control->CloseClient(client->Registration), STATUS_SUCCESS);
    EXPECT_EQ(control->UnregisterClient(client->Registration), STATUS_SUCCESS);
    control->Release();
    return writes;
}

TEST_F(Chip7242Test, OpeningTellsTheChipTheRateAndTheDataType)
{
    ASSERT_EQ(StartChip(), STATUS_SUCCESS);
    IStreamEngine* render = Engine(0);
    // Register 0 holds 0x2004: the rate goes to bits 12-14, the data type to bit 1.
    EXPECT_EQ(OpenWrites(this, render, Chip(), *device->usb, 1, 44100), (Writes{{0, 0x0004}, {0, 0x0004}}));
    EXPECT_EQ(OpenWrites(this, render, Chip(), *device->usb, 1, 48000), (Writes{{0, 0x2004}, {0, 0x2004}}));
    EXPECT_EQ(OpenWrites(this, render, Chip(), *device->usb, 1, 96000), (Writes{{0, 0x6004}, {0, 0x6004}}));
    // On S/PDIF the compressed formats are offered; their data-type bit is set.
    ITopoNode* terminal = nullptr;
    ASSERT_EQ(Hal()->FindUnitById(ID7242_OUTPUT_TERMINAL, &terminal), STATUS_SUCCESS);
    ASSERT_EQ(static_cast<COutputTerminal7242*>(static_cast<CUacEntity*>(terminal))->SetKind(ENDPOINT_KIND_SPDIF),
              STATUS_SUCCESS);
    ASSERT_EQ(render->SetName(u"SPDIFOut00"), STATUS_SUCCESS);
    EXPECT_EQ(OpenWrites(this, render, Chip(), *device->usb, 0x0092, 48000), (Writes{{0, 0xA004}, {0, 0xA006}}));
}

}  // namespace

namespace {

// The render stream named for S/PDIF over and over on one thread, so that each naming takes the compressed and
// 96 kHz entries off its three format lists, frees them and adds them again at their ends, while another thread
// registers, opens and closes clients of the stream at 96 kHz, each looking its format up on those lists from their
// starts; a low-latency client does that while the output type changes, and so does a pin left open on the filter
// being renamed. The client requests hold the engine's lock while they walk the lists: a naming that edits them
// under another lock frees entries under their walk (ThreadSanitizer reports the race, AddressSanitizer the use
// after free). A client that comes while the format is off the lists is refused.
TEST_F(Chip7242Test, RenamingAndOpeningTheRenderStreamAtOnceWalkNoFreedFormat)
{
    ASSERT_EQ(StartChip(), STATUS_SUCCESS);
    IStreamEngine* render = Engine(0);
    ASSERT_EQ(UnitOf<COutputTerminal7242>(ID7242_OUTPUT_TERMINAL)->SetKind(ENDPOINT_KIND_SPDIF), STATUS_SUCCESS);
    ASSERT_EQ(render->SetName(u"SPDIFOut00"), STATUS_SUCCESS);
    WAVEFORMATEXTENSIBLE format = {};
    for (ULONG i = 0; i < render->GetFormatCount(); ++i) {
        WAVEFORMATEXTENSIBLE candidate = {};
        render->GetFormat(i, &candidate);
        if (WaveFormatDataTag(candidate) == 1 && candidate.Format.nSamplesPerSec == 96000) {
            format = candidate;
        }
    }
    ASSERT_EQ(format.Format.nSamplesPerSec, 96000u);
    IUsbStreamControl* control = nullptr;
    ASSERT_EQ(render->QueryInterface(IID_IUsbStreamControl, reinterpret_cast<PVOID*>(&control)), STATUS_SUCCESS);

    constexpr int kNamings = 300;
    std::atomic<bool> requesting{true};
    std::atomic<int> namings{0};
    std::thread renamer = machine.Kernel().StartThread([&] {
        while (requesting) {
            EXPECT_EQ(render->SetName(u"SPDIFOut00"), STATUS_SUCCESS);
            ++namings;
        }
    });
    int opened = 0;
    for (int i = 0; namings < kNamings; ++i) {
        StreamClient* client = nullptr;
        WAVEFORMATEXTENSIBLE wanted = format;
        if (!NT_SUCCESS(control->RegisterClient(3, &wanted, 10, 3, IgnoreMessages, this, &client))) {
            continue;
        }
        ULONG ms = 10;
        ULONG frame = 0;
        if (i % 10 == 0 && NT_SUCCESS(control->OpenClient(client->Registration, &ms, &frame))) {
            ++opened;
            EXPECT_EQ(control->CloseClient(client->Registration), STATUS_SUCCESS);
        }
        EXPECT_EQ(control->UnregisterClient(client->Registration), STATUS_SUCCESS);
    }
    requesting = false;
    renamer.join();
    control->Release();
    EXPECT_GT(opened, 0);
    EXPECT_GT(namings, 0);
    const auto formats = Formats(render);
    EXPECT_EQ(std::count_if(formats.begin(), formats.end(), [](const auto& f) { return std::get<0>(f) == 0x0092; }),
              3);
}

}  // namespace
