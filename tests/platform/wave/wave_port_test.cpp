// The WaveCyclic port and service groups: Notify never services inside the call, a burst gives one service,
// delayed service runs on the group's timer, and every reference is given back.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/host/wave_port.h"
#include "platform/portcls_topology.h"
#include "support/kernel_fixture.h"

namespace {

constexpr ULONG TEST_TAG = MakePoolTag('T', 'e', 's', 't');

// Counts each service call and records the IRQL of the last one. calls is atomic because the test
// polls it while the group's timer or a queued service calls RequestService.
class CountingSink : public IServiceSink, public CUnknown {
public:
    CountingSink() : CUnknown(nullptr) {}
    DECLARE_STD_UNKNOWN()
    void RequestService() override
    {
        irql = KeGetCurrentIrql();
        ++calls;
    }
    std::atomic<int> calls{0};
    KIRQL irql = 0;
};

// Answers IID_IServiceSink with an added reference and leaves every other interface to CUnknown.
NTSTATUS CountingSink::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUID(riid, IID_IServiceSink)) {
        *ppv = static_cast<IServiceSink*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// A miniport with a one-pin description, or a broken one.
class FakeMiniport : public IMiniportWaveCyclic, public CUnknown {
public:
    // A broken miniport keeps PinCount at 1 but has no Pins array. The test expects Init to refuse
    // that description with STATUS_INVALID_DEVICE_REQUEST.
    explicit FakeMiniport(bool broken) : CUnknown(nullptr), m_broken(broken)
    {
        m_description.PinSize = sizeof(PCPIN_DESCRIPTOR);
        m_description.PinCount = 1;
        m_description.Pins = broken ? nullptr : &m_pin;
    }
    DECLARE_STD_UNKNOWN()
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) override
    {
        *Description = &m_description;
        return STATUS_SUCCESS;
    }
    NTSTATUS DataRangeIntersection(ULONG, KSDATAFORMAT*, KSDATAFORMAT*, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    // Keeps the port it is handed, so the test can check that a successful Init bound it.
    NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC Port) override
    {
        port = Port;
        return STATUS_SUCCESS;
    }
    NTSTATUS NewStream(IMiniportWaveCyclicStream**, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN, KSDATAFORMAT*, IDmaChannel**,
                       IServiceGroup**) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    PPORTWAVECYCLIC port = nullptr;

private:
    bool m_broken;
    PCPIN_DESCRIPTOR m_pin{};
    PCFILTER_DESCRIPTOR m_description{};
};

NTSTATUS FakeMiniport::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUID(riid, IID_IMiniport) || IsEqualGUID(riid, IID_IMiniportWaveCyclic)) {
        *ppv = static_cast<IMiniportWaveCyclic*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

class WavePort : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        sink = new (NonPagedPoolNx, TEST_TAG) CountingSink();
        // This is the test's own reference, given back in TearDown.
        sink->AddRef();
        // The group is made with no outer unknown, and the sink is its only member.
        ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(group->AddMember(sink), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // The group is released before the sink, so the member goes while the test still holds its
        // reference.
        group->Release();
        sink->Release();
        KernelTest::TearDown();
    }
    CountingSink* sink = nullptr;
    PSERVICEGROUP group = nullptr;
};

}  // namespace

TEST_F(WavePort, GroupServicesItsMembersUntilTheyLeave)
{
    // A direct RequestService runs the members within the call, so the count is already 1 when it
    // returns.
    group->RequestService();
    EXPECT_EQ(sink->calls, 1);
    group->RemoveMember(sink);
    group->RequestService();
    EXPECT_EQ(sink->calls, 1);
    // A null member is refused with STATUS_INVALID_PARAMETER.
    EXPECT_EQ(group->AddMember(nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(WavePort, DelayedServiceRunsOnTheTimerOnlyWhenSupportedAndNotWhenCancelled)
{
    // A negative due time is relative, in 100 ns units: -10 * 10000 = -100000 units, which is 10
    // ms. Without SupportDelayedService the request has no effect, even after 20 ms.
    group->RequestDelayedService(static_cast<ULONGLONG>(-10 * 10000LL));
    kernel->Sleep(20);
    EXPECT_EQ(sink->calls, 0) << "not supported yet";

    group->SupportDelayedService();
    group->RequestDelayedService(static_cast<ULONGLONG>(-10 * 10000LL));
    // At 5 ms the 10 ms timer has not fired yet. The wait of up to 20 ms then covers the due time.
    kernel->Sleep(5);
    EXPECT_EQ(sink->calls, 0);
    ASSERT_TRUE(kernel->WaitFor([&] { return sink->calls == 1; }, 20));
    // The delayed service runs from the timer at DISPATCH_LEVEL.
    EXPECT_EQ(sink->irql, DISPATCH_LEVEL);

    group->RequestDelayedService(static_cast<ULONGLONG>(-10 * 10000LL));
    // Cancelled before it is due, the service never runs, and the count stays at 1 after 30 ms.
    group->CancelDelayedService();
    kernel->Sleep(30);
    EXPECT_EQ(sink->calls, 1);

    // A group released while its delayed service is pending lives until the service has run.
    group->RequestDelayedService(static_cast<ULONGLONG>(-10 * 10000LL));
    group->AddRef();
    group->Release();
    ASSERT_TRUE(kernel->WaitFor([&] { return sink->calls == 2; }, 30));
}

TEST_F(WavePort, NotifyServicesTheGroupLaterOnceForABurst)
{
    PPORT port = nullptr;
    ASSERT_EQ(platform::ks::NewPortWaveCyclic(&port), STATUS_SUCCESS);
    PPORTWAVECYCLIC wave = nullptr;
    ASSERT_EQ(port->QueryInterface(IID_IPortWaveCyclic, reinterpret_cast<PVOID*>(&wave)), STATUS_SUCCESS);

    KIRQL old;
    // Raising to DISPATCH_LEVEL makes the three Notify calls as if from a DPC. None of them may
    // call the sink before it returns.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    wave->Notify(group);
    wave->Notify(group);
    wave->Notify(group);
    EXPECT_EQ(sink->calls, 0) << "never inside Notify";
    KeLowerIrql(old);
    // After the IRQL is lowered, the queued service must run within 10 ms. The extra 5 ms shows
    // the burst of three Notify calls gave a single service.
    ASSERT_TRUE(kernel->WaitFor([&] { return sink->calls > 0; }, 10));
    kernel->Sleep(5);
    EXPECT_EQ(sink->calls, 1);
    EXPECT_EQ(sink->irql, DISPATCH_LEVEL);

    // The port may go while a service is queued: the service holds it.
    wave->Notify(group);
    // Both references are dropped: wave from QueryInterface and port from NewPortWaveCyclic. The
    // queued service must still reach the sink.
    wave->Release();
    port->Release();
    ASSERT_TRUE(kernel->WaitFor([&] { return sink->calls == 2; }, 10));
}

TEST_F(WavePort, InitBindsTheMiniportAndRefusesABrokenDescription)
{
    // Each case gets a fresh port and miniport, so the refused Init does not meet an already bound
    // port.
    for (bool broken : {false, true}) {
        PPORT port = nullptr;
        ASSERT_EQ(platform::ks::NewPortWaveCyclic(&port), STATUS_SUCCESS);
        auto* miniport = new (NonPagedPoolNx, TEST_TAG) FakeMiniport(broken);
        miniport->AddRef();
        NTSTATUS status = port->Init(nullptr, nullptr, miniport, nullptr, nullptr);
        if (broken) {
            EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST);
        } else {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_NE(miniport->port, nullptr) << "the miniport was handed its port";
            // A port that already has a miniport refuses a second Init with
            // STATUS_INVALID_PARAMETER.
            EXPECT_EQ(port->Init(nullptr, nullptr, miniport, nullptr, nullptr), STATUS_INVALID_PARAMETER)
                << "bound once";
        }
        miniport->Release();
        port->Release();  // lets the miniport go with it
    }
}
