// The stream engine base: names, endpoint kind, format lists and matching, units, and the wave subdevice that
// follows the jacks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/host/kernel_host.h"
#include "platform/host/portcls_host.h"
#include "platform/host/verifier.h"
#include "stream/stream_engine.h"
#include "stream_doubles.h"
#include "support/kernel_fixture.h"

namespace platform::portcls {
// Lets EXPECT_EQ compare connection lists entry by entry.
inline bool operator==(const PhysicalConnection& a, const PhysicalConnection& b)
{
    return a.from == b.from && a.fromPin == b.fromPin && a.to == b.to && a.toPin == b.toPin;
}
}  // namespace platform::portcls

namespace {

// Like Pcm in the clients test, with the channel mask as a parameter.
WAVEFORMATEXTENSIBLE PcmFormat(WORD channels, DWORD rate, WORD bits, DWORD mask)
{
    WAVEFORMATEXTENSIBLE f = {};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = bits;
    f.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = bits;
    f.dwChannelMask = mask;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

class StreamEngineTest : public KernelTest {
protected:
    void TearDown() override
    {
        engine.reset();
        KernelTest::TearDown();
    }

    // Releases the engine of an earlier call first, so one test can build an engine per case.
    CStreamEngine* Make(ULONG capture)
    {
        engine.reset();
        auto* e = new (NonPagedPoolNx, TEST_TAG) CStreamEngine(NULL, 1);
        e->AddRef();
        engine.p = e;
        EXPECT_EQ(STATUS_SUCCESS, e->Init(capture));
        return e;
    }

    template <typename T>
    T* Add(T* unit)
    {
        unit->AddRef();
        EXPECT_EQ(STATUS_SUCCESS, engine->AddUnit(unit));
        unit->Release();
        return unit;
    }

    TestTerminal* Terminal(ULONG id, ULONG nodeKind, ULONG endpoint)
    {
        return Add(new (NonPagedPoolNx, TEST_TAG) TestTerminal(id, nodeKind, endpoint));
    }

    Held<CStreamEngine> engine;
};

TEST_F(StreamEngineTest, NameTakesFiftyCharactersAndRefusesMore)
{
    Make(0);
    // 50 characters are accepted and a 51st is refused.
    std::u16string fifty(50, u'x');
    ASSERT_EQ(STATUS_SUCCESS, engine->SetName(fifty.c_str()));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, engine->SetName((fifty + u"y").c_str()));
    // STREAM_ENGINE_NAME_CHARS is taken as the buffer size GetName fills.
    WCHAR back[STREAM_ENGINE_NAME_CHARS];
    ASSERT_EQ(STATUS_SUCCESS, engine->GetName(back));
    EXPECT_EQ(fifty, std::u16string(back));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, engine->GetName(NULL));
}

TEST_F(StreamEngineTest, EndpointKindBeforeInitIsAFailure)
{
    Held<CStreamEngine> bare(new (NonPagedPoolNx, TEST_TAG) CStreamEngine(NULL, 1));
    bare->AddRef();
    // Before Init the endpoint kind comes back as STATUS_UNSUCCESSFUL, cast to a ULONG.
    EXPECT_EQ(static_cast<ULONG>(STATUS_UNSUCCESSFUL), bare->GetEndpointKind());
    EXPECT_EQ(0u, bare->GetFormatCount());
    WAVEFORMATEXTENSIBLE f = PcmFormat(2, 48000, 16, 3);
    EXPECT_EQ(STATUS_NO_MATCH, bare->IsFormatSupported(&f));
}

TEST_F(StreamEngineTest, RenderKindsDecideTheVisibleFormatList)
{
    // stereoOnly marks the output kinds whose visible format list keeps only the two-channel
    // formats.
    struct Case {
        ULONG kind;
        bool stereoOnly;
    };
    const Case cases[] = {{ENDPOINT_KIND_HP, true},      {ENDPOINT_KIND_SPDIF, true}, {ENDPOINT_KIND_HEADSET, true},
                          {ENDPOINT_KIND_FHP, true},     {ENDPOINT_KIND_SPK, false},  {ENDPOINT_KIND_LINE, false},
                          {ENDPOINT_KIND_STREAM, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        Make(0);
        Terminal(1, NODE_KIND_INPUT_TERMINAL, ENDPOINT_KIND_STREAM);
        Terminal(2, NODE_KIND_OUTPUT_TERMINAL, c.kind);
        // One six-channel and two stereo formats. With stereo only, index 1 is the 96000 Hz entry;
        // with all three, index 1 is the six-channel 48000 Hz one.
        const WAVEFORMATEXTENSIBLE formats[] = {PcmFormat(2, 48000, 16, 3), PcmFormat(6, 48000, 16, 0x3F),
                                                PcmFormat(2, 96000, 24, 3)};
        for (const auto& f : formats) {
            ASSERT_EQ(STATUS_SUCCESS, engine->AddFormat(&f));
        }
        EXPECT_EQ(c.kind, engine->GetEndpointKind());
        ASSERT_EQ(c.stereoOnly ? 2u : 3u, engine->GetFormatCount());
        WAVEFORMATEXTENSIBLE got;
        ASSERT_EQ(STATUS_SUCCESS, engine->GetFormat(1, &got));
        EXPECT_EQ(c.stereoOnly ? 96000u : 48000u, got.Format.nSamplesPerSec);
        // An index equal to the visible count is refused.
        EXPECT_EQ(STATUS_INVALID_PARAMETER, engine->GetFormat(engine->GetFormatCount(), &got));
    }
    // Headphones fed only in six channels (a surround headset) keep those formats rather than show none.
    Make(0);
    Terminal(1, NODE_KIND_INPUT_TERMINAL, ENDPOINT_KIND_STREAM);
    Terminal(2, NODE_KIND_OUTPUT_TERMINAL, ENDPOINT_KIND_HP);
    const WAVEFORMATEXTENSIBLE surround = PcmFormat(6, 48000, 16, 0x3F);
    // The only format this engine has is six-channel, so the headphone filter leaves it visible.
    ASSERT_EQ(STATUS_SUCCESS, engine->AddFormat(&surround));
    ASSERT_EQ(1u, engine->GetFormatCount());
    WAVEFORMATEXTENSIBLE got;
    ASSERT_EQ(STATUS_SUCCESS, engine->GetFormat(0, &got));
    EXPECT_EQ(6u, got.Format.nChannels);
}

TEST_F(StreamEngineTest, OutputTypeSelectorOverridesTheTerminalAndIsAskedAnew)
{
    Make(0);
    Terminal(1, NODE_KIND_OUTPUT_TERMINAL, ENDPOINT_KIND_SPK);
    // A selector added between two terminals decides the endpoint kind over both.
    TestSelector* selector = Add(new (NonPagedPoolNx, TEST_TAG) TestSelector(2, ENDPOINT_KIND_HP));
    Terminal(3, NODE_KIND_OUTPUT_TERMINAL, ENDPOINT_KIND_LINE);
    WAVEFORMATEXTENSIBLE six = PcmFormat(6, 48000, 16, 0x3F), two = PcmFormat(2, 48000, 16, 3);
    engine->AddFormat(&six);
    engine->AddFormat(&two);
    EXPECT_EQ(ENDPOINT_KIND_HP, engine->GetEndpointKind());
    // Headphones show only the stereo format.
    EXPECT_EQ(1u, engine->GetFormatCount());
    // Changed on the node directly: the next query sees it, so the engine asks the selector anew
    // on each call.
    selector->m_Endpoint = ENDPOINT_KIND_SPK;
    EXPECT_EQ(ENDPOINT_KIND_SPK, engine->GetEndpointKind());
    EXPECT_EQ(2u, engine->GetFormatCount());
}

TEST_F(StreamEngineTest, CaptureKindCountsItsInputTerminals)
{
    Make(1);
    // A capture engine with no terminals reports the streaming kind.
    EXPECT_EQ(ENDPOINT_KIND_STREAM, engine->GetEndpointKind());
    Terminal(1, NODE_KIND_INPUT_TERMINAL, ENDPOINT_KIND_MIC);
    Terminal(2, NODE_KIND_OUTPUT_TERMINAL, ENDPOINT_KIND_STREAM);
    // An input terminal of the streaming kind is not counted as an input.
    Terminal(3, NODE_KIND_INPUT_TERMINAL, ENDPOINT_KIND_STREAM);
    EXPECT_EQ(ENDPOINT_KIND_MIC, engine->GetEndpointKind());
    Terminal(4, NODE_KIND_INPUT_TERMINAL, ENDPOINT_KIND_LINE);
    // With two real inputs (microphone and line) the kind becomes the generic recording one.
    EXPECT_EQ(ENDPOINT_KIND_REC, engine->GetEndpointKind());
}

TEST_F(StreamEngineTest, UnitsAreKeptOncePerIdAndProcessingUnitsJoinListA)
{
    Make(0);
    Terminal(1, NODE_KIND_OUTPUT_TERMINAL, ENDPOINT_KIND_SPK);
    // The second unit with id 1 is not kept, so the endpoint kind stays speaker.
    Terminal(1, NODE_KIND_OUTPUT_TERMINAL, ENDPOINT_KIND_HP);  // same id: ignored
    Add(new (NonPagedPoolNx, TEST_TAG) TestProcessor(2));
    EXPECT_EQ(2u, engine->GetUnitCount());
    EXPECT_EQ(ENDPOINT_KIND_SPK, engine->GetEndpointKind());
    // The processing unit is counted once more, in the separate DSP list.
    ASSERT_EQ(1u, engine->GetDspUnitCount());
    IStreamProcessingNode* dsp = nullptr;
    EXPECT_EQ(STATUS_SUCCESS, engine->GetDspUnit(0, &dsp));
    EXPECT_NE(nullptr, dsp);
    ITopoNode* unit = nullptr;
    // Index 2 is one past the two units kept.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, engine->GetUnit(2, &unit));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, engine->AddUnit(nullptr));
}

TEST_F(StreamEngineTest, PlainPcmMatchesAnExtensibleEntryAndIsRewritten)
{
    Make(0);
    WAVEFORMATEXTENSIBLE entry = PcmFormat(2, 48000, 16, 3);
    engine->AddFormat(&entry);

    WAVEFORMATEXTENSIBLE plain = {};
    plain.Format.wFormatTag = WAVE_FORMAT_PCM;
    plain.Format.nChannels = 2;
    plain.Format.nSamplesPerSec = 48000;
    plain.Format.wBitsPerSample = 16;
    plain.Format.cbSize = 22;
    // A plain PCM request matches the extensible entry of the same channels, rate and bits.
    ASSERT_EQ(STATUS_SUCCESS, engine->IsFormatSupported(&plain));
    EXPECT_EQ(WAVE_FORMAT_PCM, plain.Format.wFormatTag);
    EXPECT_EQ(0, plain.Format.cbSize);
    EXPECT_EQ(4, plain.Format.nBlockAlign);
    // The block align and the byte rate are recomputed: 2 * 16 / 8 = 4 and 48000 * 4 = 192000; the
    // tag stays WAVE_FORMAT_PCM.
    EXPECT_EQ(192000u, plain.Format.nAvgBytesPerSec);

    plain.Format.wBitsPerSample = 24;
    EXPECT_EQ(STATUS_NO_MATCH, engine->IsFormatSupported(&plain));

    WAVEFORMATEXTENSIBLE same = entry;
    EXPECT_EQ(STATUS_SUCCESS, engine->IsFormatSupported(&same));
    WAVEFORMATEXTENSIBLE otherMask = entry;
    // An extensible request must also match the entry's channel mask.
    otherMask.dwChannelMask = 0x30;
    EXPECT_EQ(STATUS_NO_MATCH, engine->IsFormatSupported(&otherMask));
    // An extension longer than an entry can equal none, and is not read past the record.
    WAVEFORMATEXTENSIBLE longer = entry;
    longer.Format.cbSize = 200;
    EXPECT_EQ(STATUS_NO_MATCH, engine->IsFormatSupported(&longer));
}

// Keeps the IRP from completing, so the test can free it itself after IoCallDriver returns.
NTSTATUS KeepIrp(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }
NTSTATUS StartAdapter(PDEVICE_OBJECT, PIRP, PRESOURCELIST) { return STATUS_SUCCESS; }

using platform::portcls::Call;
using Connection = platform::portcls::PhysicalConnection;

// An adapter device with its "GlobalTopo" subdevice registered, and one engine that registers beside it.
class WaveSubdeviceTest : public StreamEngineTest {
protected:
    static constexpr const char16_t* kInstance = u"USB\\VID_0D8C&PID_0102\\5&1234&0&1";

    void Setup(ULONG capture, std::vector<ULONG> jacks)
    {
        // A bus driver with a physical device carrying an instance path, for the adapter to be
        // added on.
        bus = platform::CreateDriverObject(u"\\Driver\\bus");
        ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo));
        platform::DeviceNode node;
        node.instancePath = kInstance;
        platform::SetDeviceNode(pdo, node);
        driver = platform::CreateDriverObject(u"\\Driver\\usbaudio");
        driver->MajorFunction[IRP_MJ_PNP] = PcDispatchIrp;
        // The adapter device is added with a start routine that does nothing.
        ASSERT_EQ(STATUS_SUCCESS, PcAddAdapterDevice(driver, pdo, StartAdapter, 20, 0));
        fdo = driver->DeviceObject;

        PPORT topology = nullptr;
        ASSERT_EQ(STATUS_SUCCESS, PcNewPort(&topology, CLSID_PortTopology));
        topoPort.p = topology;
        // The topology miniport is named "GlobalTopo" and answers every bridge-pin query with pin
        // 5.
        topoMiniport.p = new (NonPagedPoolNx, TEST_TAG) TestTopologyMiniport(u"GlobalTopo", 5);
        topoMiniport->AddRef();
        ASSERT_EQ(STATUS_SUCCESS, topology->Init(fdo, nullptr, static_cast<IMiniportTopology*>(topoMiniport.get()),
                                                 nullptr, nullptr));
        ASSERT_EQ(STATUS_SUCCESS, PcRegisterSubdevice(fdo, topoMiniport->m_Name.data(), topology));

        Make(capture);
        // The USB streaming terminal the wave filter's bridge pin stands for.
        Terminal(8, capture ? NODE_KIND_OUTPUT_TERMINAL : NODE_KIND_INPUT_TERMINAL, 0);
        terminal = Terminal(9, capture ? NODE_KIND_INPUT_TERMINAL : NODE_KIND_OUTPUT_TERMINAL,
                            capture ? ENDPOINT_KIND_MIC : ENDPOINT_KIND_HP);
        terminal->m_Connected = std::move(jacks);
        hal.p = new (NonPagedPoolNx, TEST_TAG) TestHal();
        hal->AddRef();
        // Another engine comes first, so the index is searched for (the engine only compares the pointers).
        static int otherEngine;
        // The engine sits at index 1, behind a pointer that is never used as an engine.
        hal->m_Engines = {reinterpret_cast<IStreamEngine*>(&otherEngine), engine.get()};
        // A null factory is refused.
        ASSERT_EQ(STATUS_NO_SUCH_DEVICE, engine->SetMiniportFactory(NULL, &CLSID_PortWaveCyclic));
        ASSERT_EQ(STATUS_SUCCESS, engine->SetMiniportFactory(CreateTestWaveMiniport, &CLSID_PortWaveCyclic));
        ASSERT_EQ(STATUS_SUCCESS,
                  engine->SetTopology(topology, static_cast<IMiniportTopology*>(topoMiniport.get())));
    }
    // Runs the engine's jack check and registration update against the test HAL.
    NTSTATUS Update() { return engine->UpdateSubdevice(fdo, NULL, static_cast<IAudioHal*>(hal.get())); }
    std::vector<std::u16string> Names()
    {
        std::vector<std::u16string> names;
        for (const auto& s : platform::portcls::Subdevices(fdo)) {
            names.push_back(s.name);
        }
        return names;
    }
    std::vector<Connection> Connections() { return platform::portcls::PhysicalConnections(fdo); }

    void TearDown() override
    {
        platform::portcls::ClearFailures();
        if (fdo != nullptr) {
            engine->UnregisterSubdevice(fdo);
            // The adapter's removal gives back what PortCls holds.
            PIRP irp = IoAllocateIrp(fdo->StackSize, FALSE);
            PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
            sp->MajorFunction = IRP_MJ_PNP;
            sp->MinorFunction = IRP_MN_REMOVE_DEVICE;
            IoSetCompletionRoutine(irp, KeepIrp, nullptr, TRUE, TRUE, TRUE);
            IoCallDriver(fdo, irp);
            IoFreeIrp(irp);
        }
        // The ports, the HAL and the engine are released before the device objects and drivers are
        // deleted.
        topoPort.reset();
        topoMiniport.reset();
        hal.reset();
        StreamEngineTest::TearDown();
        if (pdo != nullptr) {
            IoDeleteDevice(pdo);
        }
        if (driver != nullptr) {
            platform::DeleteDriverObject(driver);
        }
        if (bus != nullptr) {
            platform::DeleteDriverObject(bus);
        }
    }

    PDRIVER_OBJECT bus = nullptr, driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr, fdo = nullptr;
    TestTerminal* terminal = nullptr;
    Held<TestHal> hal;
    Held<IPort> topoPort;
    Held<TestTopologyMiniport> topoMiniport;
};

TEST_F(WaveSubdeviceTest, ConnectedJackRegistersOnceAndDisconnectionUnregisters)
{
    Setup(0, {0, 1});
    ASSERT_EQ(STATUS_SUCCESS, Update());
    EXPECT_EQ((std::vector<std::u16string>{u"GlobalTopo", u"EngineWave"}), Names());
    // The engine was found at index 1 of the HAL's list.
    EXPECT_EQ(1u, LastWaveMiniportIndex());
    EXPECT_EQ(42u, topoMiniport->m_AskedUnit);  // the wave miniport's terminal, turned into the topology pin
    // For rendering, the connection runs from the wave filter's pin 1 to the topology filter's
    // bridge pin 5.
    EXPECT_EQ((std::vector<Connection>{{u"EngineWave", 1, u"GlobalTopo", 5}}), Connections());
    EXPECT_TRUE(engine->IsWaveSubdeviceRegistered());

    const unsigned registered = platform::portcls::SubdevicesRegistered();
    // A second update while a jack stays connected registers nothing new.
    ASSERT_EQ(STATUS_SUCCESS, Update());
    EXPECT_EQ(registered, platform::portcls::SubdevicesRegistered());

    // With no jack connected any longer, the update unregisters the subdevice and removes its
    // connection.
    terminal->m_Connected = {0, 0};
    ASSERT_EQ(STATUS_SUCCESS, Update());
    EXPECT_FALSE(engine->IsWaveSubdeviceRegistered());
    EXPECT_EQ((std::vector<std::u16string>{u"GlobalTopo"}), Names());
    EXPECT_TRUE(Connections().empty());
}

// Jacks that cannot be read for want of pool tell nothing: the filter is neither registered (a start fails
// instead of going on without a connected endpoint) nor taken away.
TEST_F(WaveSubdeviceTest, JacksThatCannotBeReadChangeNothing)
{
    Setup(0, {1});
    // Allocations with the engine's tag fail, so the jacks cannot be read.
    platform::verifier::FailTag(STREAM_ENGINE_TAG);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, Update());
    EXPECT_FALSE(engine->IsWaveSubdeviceRegistered());
    platform::verifier::ClearFaults();
    ASSERT_EQ(STATUS_SUCCESS, Update());
    // Now every jack is disconnected, but with the pool failing the update cannot see it.
    terminal->m_Connected = {0};
    platform::verifier::FailTag(STREAM_ENGINE_TAG);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, Update());
    platform::verifier::ClearFaults();
    // The subdevice stays registered, since nothing was learned.
    EXPECT_TRUE(engine->IsWaveSubdeviceRegistered());
}

TEST_F(WaveSubdeviceTest, TerminalWithoutJacksIsAlwaysPresentAndCaptureConnectsTowardsTheWaveFilter)
{
    // A capture engine whose terminal has no jacks.
    Setup(1, {});
    ASSERT_EQ(STATUS_SUCCESS, Update());
    // Capture reverses the connection: from the topology's pin 5 into the wave filter's pin 1.
    EXPECT_EQ((std::vector<Connection>{{u"GlobalTopo", 5, u"EngineWave", 1}}), Connections());
}

TEST_F(WaveSubdeviceTest, FailedConnectionIsRetriedAndAFailedRegistrationLeavesNothing)
{
    Setup(0, {1});
    // The subdevice's registration fails, so the update returns that status and nothing stays
    // registered.
    platform::portcls::FailCall(Call::RegisterSubdevice, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, Update());
    EXPECT_FALSE(engine->IsWaveSubdeviceRegistered());
    platform::portcls::ClearFailures();

    // Registration now succeeds but the connection fails; the subdevice stays registered without a
    // connection.
    platform::portcls::FailCall(Call::RegisterPhysicalConnection, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Update());
    EXPECT_TRUE(engine->IsWaveSubdeviceRegistered());
    EXPECT_TRUE(Connections().empty());

    platform::portcls::ClearFailures();
    const unsigned registered = platform::portcls::SubdevicesRegistered();
    // The next update makes only the missing connection; the subdevice count does not change.
    EXPECT_EQ(STATUS_SUCCESS, Update());
    EXPECT_EQ((std::vector<Connection>{{u"EngineWave", 1, u"GlobalTopo", 5}}), Connections());
    EXPECT_EQ(registered, platform::portcls::SubdevicesRegistered());
}

TEST_F(WaveSubdeviceTest, NeverConnectedSubdeviceStillUnregisters)
{
    Setup(0, {1});
    // The subdevice registers, but its connection is never made.
    platform::portcls::FailCall(Call::RegisterPhysicalConnection, STATUS_UNSUCCESSFUL);
    Update();
    platform::portcls::ClearFailures();
    // Taking down a connection that was never made would fail and keep the subdevice for good.
    platform::portcls::FailCall(Call::UnregisterPhysicalConnection, STATUS_UNSUCCESSFUL);
    terminal->m_Connected = {0};
    // Disconnecting still succeeds, even with the connection's removal armed to fail, and the
    // subdevice is gone.
    ASSERT_EQ(STATUS_SUCCESS, Update());
    EXPECT_FALSE(engine->IsWaveSubdeviceRegistered());
    EXPECT_EQ((std::vector<std::u16string>{u"GlobalTopo"}), Names());
}

TEST_F(WaveSubdeviceTest, FailedUnregistrationKeepsTheSubdevice)
{
    Setup(0, {1});
    ASSERT_EQ(STATUS_SUCCESS, Update());
    // A failed unregistration reports its status and the engine still counts the subdevice as
    // registered.
    platform::portcls::FailCall(Call::UnregisterSubdevice, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, engine->UnregisterSubdevice(fdo));
    EXPECT_TRUE(engine->IsWaveSubdeviceRegistered());
    platform::portcls::ClearFailures();
    EXPECT_EQ(STATUS_SUCCESS, engine->UnregisterSubdevice(fdo));
    EXPECT_FALSE(engine->IsWaveSubdeviceRegistered());
}

// The wave miniport's creator of CreateTestWaveMiniport, which, once armed, holds the next creation (inside a
// registration) until it is let go.
struct HeldFactory {
    // Notification events: once set they stay set, so a waiter arriving late does not block.
    static inline KEVENT entered;
    static inline KEVENT go;
    static inline std::atomic<bool> armed{false};

    // Must run before the next creation it is meant to hold.
    static void Arm()
    {
        KeInitializeEvent(&entered, NotificationEvent, FALSE);
        KeInitializeEvent(&go, NotificationEvent, FALSE);
        armed = true;
    }
    static NTSTATUS Create(PUNKNOWN* unknown, REFCLSID id, PUNKNOWN outer, POOL_TYPE pool, ULONG index)
    {
        // Exchanging the flag back to false holds only the first creation after Arm; every later
        // one goes straight through.
        if (armed.exchange(false)) {
            KeSetEvent(&entered, IO_NO_INCREMENT, FALSE);
            KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
        }
        return CreateTestWaveMiniport(unknown, id, outer, pool, index);
    }
};

// A second update (a renaming's, say) while the status thread's registration is under way waits for it: both
// succeed and one subdevice is registered. Two registrations at once both found no port; the second one's
// collided, and its port, which holds its miniport and through it the engine, was never freed.
TEST_F(WaveSubdeviceTest, AnUpdateWaitsForARegistrationUnderWay)
{
    Setup(0, {1});
    // Replaces the fixture's factory with the holding one.
    ASSERT_EQ(STATUS_SUCCESS, engine->SetMiniportFactory(HeldFactory::Create, &CLSID_PortWaveCyclic));
    const unsigned registered = platform::portcls::SubdevicesRegistered();
    HeldFactory::Arm();
    std::atomic<NTSTATUS> first{STATUS_PENDING};
    std::atomic<NTSTATUS> second{STATUS_PENDING};
    // Thread a's update blocks inside the held creation.
    std::thread a = kernel->StartThread([&] { first = Update(); });
    KeWaitForSingleObject(&HeldFactory::entered, Executive, KernelMode, FALSE, nullptr);
    // Thread b's update starts while a's registration is still under way.
    std::thread b = kernel->StartThread([&] { second = Update(); });
    // Gives b 50 ms to reach the engine before a is let go.
    kernel->Sleep(50);
    KeSetEvent(&HeldFactory::go, IO_NO_INCREMENT, FALSE);
    // Waits up to 2000 ms for both updates to finish.
    EXPECT_TRUE(kernel->WaitFor([&] { return first != STATUS_PENDING && second != STATUS_PENDING; }, 2000));
    a.join();
    b.join();
    EXPECT_EQ(STATUS_SUCCESS, first);
    EXPECT_EQ(STATUS_SUCCESS, second);
    // Both updates together registered exactly one subdevice.
    EXPECT_EQ(registered + 1, platform::portcls::SubdevicesRegistered());
    EXPECT_EQ((std::vector<std::u16string>{u"GlobalTopo", u"EngineWave"}), Names());
}

// A name set while the subdevice is registered (an update came between a renaming's unregistration and its new
// name) makes the next update register it again; the same name again changes nothing.
TEST_F(WaveSubdeviceTest, ARenamedRegisteredSubdeviceIsRegisteredAgain)
{
    Setup(0, {1});
    ASSERT_EQ(STATUS_SUCCESS, engine->SetName(u"HPOut00"));
    ASSERT_EQ(STATUS_SUCCESS, Update());
    const unsigned registered = platform::portcls::SubdevicesRegistered();
    const unsigned unregistered = platform::portcls::SubdevicesUnregistered();
    // The same name a second time registers nothing anew.
    ASSERT_EQ(STATUS_SUCCESS, engine->SetName(u"HPOut00"));
    ASSERT_EQ(STATUS_SUCCESS, Update());
    EXPECT_EQ(registered, platform::portcls::SubdevicesRegistered());

    // A different name unregisters the subdevice once and registers it once again, with its
    // connection restored.
    ASSERT_EQ(STATUS_SUCCESS, engine->SetName(u"SPKOut00"));
    ASSERT_EQ(STATUS_SUCCESS, Update());
    EXPECT_EQ(registered + 1, platform::portcls::SubdevicesRegistered());
    EXPECT_EQ(unregistered + 1, platform::portcls::SubdevicesUnregistered());
    EXPECT_TRUE(engine->IsWaveSubdeviceRegistered());
    EXPECT_EQ((std::vector<Connection>{{u"EngineWave", 1, u"GlobalTopo", 5}}), Connections());
    // A further update with nothing changed registers nothing.
    ASSERT_EQ(STATUS_SUCCESS, Update());
    EXPECT_EQ(registered + 1, platform::portcls::SubdevicesRegistered());
}

TEST_F(StreamEngineTest, WithoutFactoryOrTopologyNothingRegisters)
{
    Make(0);
    Terminal(9, NODE_KIND_OUTPUT_TERMINAL, ENDPOINT_KIND_SPK);
    Held<TestHal> h(new (NonPagedPoolNx, TEST_TAG) TestHal());
    h->AddRef();
    h->m_Engines = {engine.get()};
    // With neither factory nor topology set, the update fails with STATUS_UNSUCCESSFUL.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, engine->UpdateSubdevice(NULL, NULL, static_cast<IAudioHal*>(h.get())));
    engine->SetMiniportFactory(CreateTestWaveMiniport, &CLSID_PortWaveCyclic);
    // A factory alone is not enough without a topology.
    EXPECT_NE(STATUS_SUCCESS, engine->UpdateSubdevice(NULL, NULL, static_cast<IAudioHal*>(h.get())));
    EXPECT_FALSE(engine->IsWaveSubdeviceRegistered());
}

}  // namespace
