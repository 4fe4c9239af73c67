// The stream engine base: names, endpoint kind, format lists and matching, units, and the wave subdevice that
// follows the jacks.
#include <gtest/gtest.h>

#include "stream/stream_engine.h"
#include "stream_doubles.h"
#include "support/kernel_fixture.h"

namespace {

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
        PortCalls() = PortClsLog{};
        KernelTest::TearDown();
    }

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
    std::u16string fifty(50, u'x');
    ASSERT_EQ(STATUS_SUCCESS, engine->SetName(fifty.c_str()));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, engine->SetName((fifty + u"y").c_str()));
    WCHAR back[STREAM_ENGINE_NAME_CHARS];
    ASSERT_EQ(STATUS_SUCCESS, engine->GetName(back));
    EXPECT_EQ(fifty, std::u16string(back));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, engine->GetName(NULL));
}

TEST_F(StreamEngineTest, EndpointKindBeforeInitIsAFailure)
{
    Held<CStreamEngine> bare(new (NonPagedPoolNx, TEST_TAG) CStreamEngine(NULL, 1));
    bare->AddRef();
    EXPECT_EQ(static_cast<ULONG>(STATUS_UNSUCCESSFUL), bare->GetEndpointKind());
    EXPECT_EQ(0u, bare->GetFormatCount());
    WAVEFORMATEXTENSIBLE f = PcmFormat(2, 48000, 16, 3);
    EXPECT_EQ(STATUS_NO_MATCH, bare->IsFormatSupported(&f));
}

TEST_F(StreamEngineTest, RenderKindsDecideTheVisibleFormatList)
{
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
        EXPECT_EQ(STATUS_INVALID_PARAMETER, engine->GetFormat(engine->GetFormatCount(), &got));
    }
}

TEST_F(StreamEngineTest, OutputTypeSelectorOverridesTheTerminalAndIsAskedAnew)
{
    Make(0);
    Terminal(1, NODE_KIND_OUTPUT_TERMINAL, ENDPOINT_KIND_SPK);
    TestSelector* selector = Add(new (NonPagedPoolNx, TEST_TAG) TestSelector(2, ENDPOINT_KIND_HP));
    Terminal(3, NODE_KIND_OUTPUT_TERMINAL, ENDPOINT_KIND_LINE);
    WAVEFORMATEXTENSIBLE six = PcmFormat(6, 48000, 16, 0x3F), two = PcmFormat(2, 48000, 16, 3);
    engine->AddFormat(&six);
    engine->AddFormat(&two);
    EXPECT_EQ(ENDPOINT_KIND_HP, engine->GetEndpointKind());
    EXPECT_EQ(1u, engine->GetFormatCount());
    selector->m_Endpoint = ENDPOINT_KIND_SPK;
    EXPECT_EQ(ENDPOINT_KIND_SPK, engine->GetEndpointKind());
    EXPECT_EQ(2u, engine->GetFormatCount());
}

TEST_F(StreamEngineTest, CaptureKindCountsItsInputTerminals)
{
    Make(1);
    EXPECT_EQ(ENDPOINT_KIND_STREAM, engine->GetEndpointKind());
    Terminal(1, NODE_KIND_INPUT_TERMINAL, ENDPOINT_KIND_MIC);
    Terminal(2, NODE_KIND_OUTPUT_TERMINAL, ENDPOINT_KIND_STREAM);
    Terminal(3, NODE_KIND_INPUT_TERMINAL, ENDPOINT_KIND_STREAM);
    EXPECT_EQ(ENDPOINT_KIND_MIC, engine->GetEndpointKind());
    Terminal(4, NODE_KIND_INPUT_TERMINAL, ENDPOINT_KIND_LINE);
    EXPECT_EQ(ENDPOINT_KIND_REC, engine->GetEndpointKind());
}

TEST_F(StreamEngineTest, UnitsAreKeptOncePerIdAndProcessingUnitsJoinListA)
{
    Make(0);
    Terminal(1, NODE_KIND_OUTPUT_TERMINAL, ENDPOINT_KIND_SPK);
    Terminal(1, NODE_KIND_OUTPUT_TERMINAL, ENDPOINT_KIND_HP);  // same id: ignored
    Add(new (NonPagedPoolNx, TEST_TAG) TestProcessor(2));
    EXPECT_EQ(2u, engine->GetUnitCount());
    EXPECT_EQ(ENDPOINT_KIND_SPK, engine->GetEndpointKind());
    ASSERT_EQ(1u, engine->GetDspUnitCount());
    IStreamProcessingNode* dsp = nullptr;
    EXPECT_EQ(STATUS_SUCCESS, engine->GetDspUnit(0, &dsp));
    EXPECT_NE(nullptr, dsp);
    ITopoNode* unit = nullptr;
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
    ASSERT_EQ(STATUS_SUCCESS, engine->IsFormatSupported(&plain));
    EXPECT_EQ(WAVE_FORMAT_PCM, plain.Format.wFormatTag);
    EXPECT_EQ(0, plain.Format.cbSize);
    EXPECT_EQ(4, plain.Format.nBlockAlign);
    EXPECT_EQ(192000u, plain.Format.nAvgBytesPerSec);

    plain.Format.wBitsPerSample = 24;
    EXPECT_EQ(STATUS_NO_MATCH, engine->IsFormatSupported(&plain));

    WAVEFORMATEXTENSIBLE same = entry;
    EXPECT_EQ(STATUS_SUCCESS, engine->IsFormatSupported(&same));
    WAVEFORMATEXTENSIBLE otherMask = entry;
    otherMask.dwChannelMask = 0x30;
    EXPECT_EQ(STATUS_NO_MATCH, engine->IsFormatSupported(&otherMask));
    // An extension longer than an entry can equal none, and is not read past the record.
    WAVEFORMATEXTENSIBLE longer = entry;
    longer.Format.cbSize = 200;
    EXPECT_EQ(STATUS_NO_MATCH, engine->IsFormatSupported(&longer));
}

class WaveSubdeviceTest : public StreamEngineTest {
protected:
    void Setup(ULONG capture, std::vector<ULONG> jacks)
    {
        Make(capture);
        terminal = Terminal(9, capture ? NODE_KIND_INPUT_TERMINAL : NODE_KIND_OUTPUT_TERMINAL,
                            capture ? ENDPOINT_KIND_MIC : ENDPOINT_KIND_HP);
        terminal->m_Connected = std::move(jacks);
        hal.p = new (NonPagedPoolNx, TEST_TAG) TestHal();
        hal->AddRef();
        // Another engine comes first, so the index is searched for (the engine only compares the pointers).
        static int otherEngine;
        hal->m_Engines = {reinterpret_cast<IStreamEngine*>(&otherEngine), engine.get()};
        topoPort.p = new (NonPagedPoolNx, TEST_TAG) TestPort();
        topoPort->AddRef();
        topoMiniport.p = new (NonPagedPoolNx, TEST_TAG) TestMiniport(u"GlobalTopo", 5, true);
        topoMiniport->AddRef();
        ASSERT_EQ(STATUS_NO_SUCH_DEVICE, engine->SetMiniportFactory(NULL, &CLSID_PortWaveCyclic));
        ASSERT_EQ(STATUS_SUCCESS, engine->SetMiniportFactory(CreateTestWaveMiniport, &CLSID_PortWaveCyclic));
        ASSERT_EQ(STATUS_SUCCESS, engine->SetTopology(topoPort.get(), static_cast<ISubdeviceInfo*>(topoMiniport.get())));
    }
    NTSTATUS Update() { return engine->UpdateSubdevice(NULL, NULL, static_cast<IAudioHal*>(hal.get())); }
    void TearDown() override
    {
        if (engine.get() != nullptr) {
            engine->UnregisterSubdevice(NULL);
        }
        StreamEngineTest::TearDown();
    }

    TestTerminal* terminal = nullptr;
    Held<TestHal> hal;
    Held<TestPort> topoPort;
    Held<TestMiniport> topoMiniport;
};

TEST_F(WaveSubdeviceTest, ConnectedJackRegistersOnceAndDisconnectionUnregisters)
{
    Setup(0, {0, 1});
    ASSERT_EQ(STATUS_SUCCESS, Update());
    const std::vector<std::string> registered = {"PcNewPort", "Factory 1", "Init", "PcRegisterSubdevice",
                                                 "PcRegisterPhysicalConnection 1->5"};
    EXPECT_EQ(registered, PortCalls().calls);
    EXPECT_EQ(u"EngineWave", PortCalls().name);
    EXPECT_EQ(42u, topoMiniport->m_AskedUnit);  // the wave miniport's terminal, turned into the topology pin
    EXPECT_EQ(static_cast<PUNKNOWN>(static_cast<IPort*>(topoPort.get())), PortCalls().to);
    EXPECT_TRUE(engine->IsWaveSubdeviceRegistered());

    ASSERT_EQ(STATUS_SUCCESS, Update());
    EXPECT_EQ(registered, PortCalls().calls);

    terminal->m_Connected = {0, 0};
    ASSERT_EQ(STATUS_SUCCESS, Update());
    EXPECT_FALSE(engine->IsWaveSubdeviceRegistered());
    EXPECT_EQ("UnregisterPhysicalConnection 1->5", PortCalls().calls[5]);
    EXPECT_EQ("UnregisterSubdevice", PortCalls().calls[6]);
}

TEST_F(WaveSubdeviceTest, TerminalWithoutJacksIsAlwaysPresentAndCaptureConnectsTowardsTheWaveFilter)
{
    Setup(1, {});
    ASSERT_EQ(STATUS_SUCCESS, Update());
    EXPECT_EQ("PcRegisterPhysicalConnection 5->1", PortCalls().calls.back());
    EXPECT_EQ(static_cast<PUNKNOWN>(static_cast<IPort*>(topoPort.get())), PortCalls().from);
}

TEST_F(WaveSubdeviceTest, FailedConnectionIsRetriedAndAFailedRegistrationLeavesNothing)
{
    Setup(0, {1});
    PortCalls().registerSubdevice = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, Update());
    EXPECT_FALSE(engine->IsWaveSubdeviceRegistered());

    PortCalls() = PortClsLog{};
    PortCalls().registerConnection = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Update());
    EXPECT_TRUE(engine->IsWaveSubdeviceRegistered());

    PortCalls().registerConnection = STATUS_SUCCESS;
    EXPECT_EQ(STATUS_SUCCESS, Update());
    EXPECT_EQ("PcRegisterPhysicalConnection 1->5", PortCalls().calls.back());
    EXPECT_EQ(1, std::count(PortCalls().calls.begin(), PortCalls().calls.end(), "PcRegisterSubdevice"));
}

TEST_F(WaveSubdeviceTest, UnregisteringANeverConnectedSubdeviceSkipsTheConnection)
{
    Setup(0, {1});
    PortCalls().registerConnection = STATUS_UNSUCCESSFUL;
    Update();
    terminal->m_Connected = {0};
    ASSERT_EQ(STATUS_SUCCESS, Update());
    EXPECT_FALSE(engine->IsWaveSubdeviceRegistered());
    EXPECT_EQ("UnregisterSubdevice", PortCalls().calls.back());
    EXPECT_EQ(0, std::count_if(PortCalls().calls.begin(), PortCalls().calls.end(),
                               [](const std::string& s) { return s.rfind("UnregisterPhysical", 0) == 0; }));
}

TEST_F(WaveSubdeviceTest, WithoutFactoryOrTopologyNothingRegisters)
{
    Make(0);
    Terminal(9, NODE_KIND_OUTPUT_TERMINAL, ENDPOINT_KIND_SPK);
    Held<TestHal> h(new (NonPagedPoolNx, TEST_TAG) TestHal());
    h->AddRef();
    h->m_Engines = {engine.get()};
    EXPECT_EQ(STATUS_UNSUCCESSFUL, engine->UpdateSubdevice(NULL, NULL, static_cast<IAudioHal*>(h.get())));
    engine->SetMiniportFactory(CreateTestWaveMiniport, &CLSID_PortWaveCyclic);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, engine->UpdateSubdevice(NULL, NULL, static_cast<IAudioHal*>(h.get())));
    EXPECT_FALSE(engine->IsWaveSubdeviceRegistered());
}

}  // namespace
