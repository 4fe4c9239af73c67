// Capture paths of the generic 1.0 HAL: the one-input selector that older systems need in front of the streaming
// terminal, and the bound of the breadth-first walk.
#include "uac10_device_fixture.h"
#include "function/node_kinds.h"

namespace {

class CapturePath : public Uac10DeviceTest {
protected:
    // A device whose AudioControl interface is `body` and whose one AudioStreaming interface records from the
    // streaming output terminal 10.
    NTSTATUS Start(const std::function<void(sim::DescriptorBuilder&)>& body)
    {
        return Uac10DeviceTest::Start(Build(0x1209, 0x0001, body, 10, true, {{0x50, u"Generic"}}));
    }
};

const auto kMicrophoneDirect = [](sim::DescriptorBuilder& b) {
    b.Descriptor({0x24, 2, 1, 0x01, 0x02, 0, 1, 0, 0, 0, 0}).Descriptor({0x24, 3, 10, 0x01, 0x01, 0, 1, 0});
};
const auto kMicrophoneThroughMute = [](sim::DescriptorBuilder& b) {
    b.Descriptor({0x24, 2, 1, 0x01, 0x02, 0, 1, 0, 0, 0, 0})
        .Descriptor({0x24, 6, 2, 1, 1, 0x01, 0x00, 0})
        .Descriptor({0x24, 3, 10, 0x01, 0x01, 0, 2, 0});
};

// Before Vista a capture path without a selector gets a one-input selector in front of its streaming terminal;
// a bare terminal-to-terminal path first gets a software mute, which the selector then takes as its input.
TEST_F(CapturePath, SelectorBeforeVistaOnly)
{
    struct Case {
        const char* what;
        std::function<void(sim::DescriptorBuilder&)> body;
        ULONG ntddi;
        std::vector<ULONG> kinds;
        bool added;  // whether the HAL made a node of its own
    } cases[] = {
        {"direct, XP", kMicrophoneDirect, NTDDI_WINXP,
         {NODE_KIND_OUTPUT_TERMINAL, NODE_KIND_INPUT_TERMINAL, NODE_KIND_MUTE, NODE_KIND_SELECTOR}, true},
        {"direct, Vista", kMicrophoneDirect, NTDDI_VISTA,
         {NODE_KIND_OUTPUT_TERMINAL, NODE_KIND_INPUT_TERMINAL, NODE_KIND_MUTE}, true},
        {"through a mute, XP", kMicrophoneThroughMute, NTDDI_WINXP,
         {NODE_KIND_OUTPUT_TERMINAL, NODE_KIND_MUTE, NODE_KIND_INPUT_TERMINAL, NODE_KIND_SELECTOR}, true},
        {"through a mute, Vista", kMicrophoneThroughMute, NTDDI_VISTA,
         {NODE_KIND_OUTPUT_TERMINAL, NODE_KIND_MUTE, NODE_KIND_INPUT_TERMINAL}, false},
    };
    for (const auto& c : cases) {
        machine.Kernel().SetNtddiVersion(c.ntddi);
        ASSERT_EQ(Start(c.body), STATUS_SUCCESS) << c.what;
        ASSERT_EQ(object->GetStreamEngineCount(), 1u);
        IStreamEngine* capture = nullptr;
        ASSERT_EQ(object->GetStreamEngine(0, &capture), STATUS_SUCCESS);
        ASSERT_NE(capture->IsCapture(), 0u);
        std::vector<ULONG> kinds;
        for (ULONG i = 0; i < capture->GetUnitCount(); ++i) {
            kinds.push_back(Unit(capture, i)->GetKind());
        }
        ASSERT_EQ(kinds, c.kinds) << c.what;
        if (!c.added) {
            EXPECT_EQ(Sources(Unit(capture, 0)), std::vector<ULONG>{Unit(capture, 1)->GetId()}) << c.what;
            Unplug();
            continue;
        }
        // The newest node takes the last id and feeds the streaming terminal; the node it replaced feeds it.
        ITopoNode* newest = Unit(capture, capture->GetUnitCount() - 1);
        EXPECT_EQ(newest->GetId(), object->GetNodeCount() - 1) << c.what;
        EXPECT_EQ(Sources(Unit(capture, 0)), std::vector<ULONG>{newest->GetId()}) << c.what;
        if (kinds.size() == 4 && kinds[2] == NODE_KIND_MUTE) {
            ITopoNode* mute = Unit(capture, 2);
            EXPECT_EQ(newest->GetId(), mute->GetId() + 1) << c.what;
            EXPECT_EQ(Sources(newest), std::vector<ULONG>{mute->GetId()}) << c.what;
            EXPECT_EQ(Sources(mute), std::vector<ULONG>{Unit(capture, 1)->GetId()}) << c.what;
        } else if (kinds.size() == 4) {
            EXPECT_EQ(Sources(newest), std::vector<ULONG>{Unit(capture, 1)->GetId()}) << c.what;
        }
        Unplug();
    }
}

// A path that already has a selector keeps its shape before Vista too.
TEST_F(CapturePath, NoSecondSelectorBeforeVista)
{
    machine.Kernel().SetNtddiVersion(NTDDI_WINXP);
    ASSERT_EQ(Start([](sim::DescriptorBuilder& b) {
                  b.Descriptor({0x24, 2, 1, 0x01, 0x02, 0, 1, 0, 0, 0, 0})
                      .Descriptor({0x24, 5, 2, 1, 1, 0})
                      .Descriptor({0x24, 3, 10, 0x01, 0x01, 0, 2, 0});
              }),
              STATUS_SUCCESS);
    IStreamEngine* capture = nullptr;
    ASSERT_EQ(object->GetStreamEngine(0, &capture), STATUS_SUCCESS);
    ULONG selectors = 0;
    for (ULONG i = 0; i < capture->GetUnitCount(); ++i) {
        selectors += Unit(capture, i)->GetKind() == NODE_KIND_SELECTOR ? 1 : 0;
    }
    EXPECT_EQ(selectors, 1u);
    EXPECT_EQ(capture->GetUnitCount(), 3u);
}

// The walk's ring holds 19 waiting ids: selector 7 queues twelve inputs, then selector 8 queues `inputs` more
// while those twelve still wait.
TEST_F(CapturePath, WalkRingHoldsNineteenIds)
{
    struct Case {
        UCHAR inputs;
        NTSTATUS status;
    } cases[] = {{7, STATUS_SUCCESS}, {8, STATUS_INSUFFICIENT_RESOURCES}};
    for (const auto& c : cases) {
        const NTSTATUS status = Start([&](sim::DescriptorBuilder& b) {
            std::vector<uint8_t> wide{5, 0x24, 5, 7, 12};
            wide.insert(wide.end(), 12, 1);
            wide.push_back(0);
            wide[0] = UCHAR(wide.size());
            std::vector<uint8_t> narrow{5, 0x24, 5, 8, c.inputs};
            narrow.insert(narrow.end(), c.inputs, 1);
            narrow.push_back(0);
            narrow[0] = UCHAR(narrow.size());
            b.Descriptor({0x24, 2, 1, 0x01, 0x02, 0, 1, 0, 0, 0, 0})
                .Bytes(wide)
                .Bytes(narrow)
                .Descriptor({0x24, 5, 9, 2, 7, 8, 0})
                .Descriptor({0x24, 3, 10, 0x01, 0x01, 0, 9, 0});
        });
        EXPECT_EQ(status, c.status) << int(c.inputs);
        if (NT_SUCCESS(status)) {
            IStreamEngine* capture = nullptr;
            ASSERT_EQ(object->GetStreamEngine(0, &capture), STATUS_SUCCESS);
            EXPECT_EQ(capture->GetUnitCount(), 5u) << "terminal, three selectors and the microphone, once each";
        }
        Unplug();
    }
}

}  // namespace
