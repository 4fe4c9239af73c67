// The 7241 and 7243 HALs started inside the machine: their capability words by device id, the feature unit class
// a unit id gets on each chip, the 7243 headset whose headphones are described as a speaker, and no IUacHal.
#include "driver/hal/uac10_device_fixture.h"
#include "function/node_kinds.h"
#include "hal/iuac_hal.h"
#include "platform/host/kernel_host.h"
#include "support/real_device.h"

namespace {

// A streaming input terminal 1 feeding feature unit `unit` (master mute and volume) feeding output terminal
// `terminal` of type `outputType`.
std::function<void(sim::DescriptorBuilder&)> RenderThrough(UCHAR unit, UCHAR terminal, USHORT outputType)
{
    return [=](sim::DescriptorBuilder& b) {
        b.Descriptor({0x24, 2, 1, 0x01, 0x01, 0, 2, 3, 0, 0, 0})
            .Descriptor({0x24, 6, unit, 1, 1, 0x03, 0x00, 0x00, 0})
            .Descriptor({0x24, 3, terminal, UCHAR(outputType), UCHAR(outputType >> 8), 0, unit, 0});
    };
}

class ChipHal : public Uac10DeviceTest {
protected:
    // The level node of the device, borrowed.
    ILevelNode* VolumeNode()
    {
        for (ULONG i = 0; i < object->GetNodeCount(); ++i) {
            ITopoNode* node = nullptr;
            if (NT_SUCCESS(object->GetNode(i, &node)) && node->GetKind() == NODE_KIND_VOLUME) {
                ILevelNode* level = nullptr;
                EXPECT_EQ(node->QueryInterface(IID_ILevelNode, reinterpret_cast<PVOID*>(&level)), STATUS_SUCCESS);
                level->Release();
                return level;
            }
        }
        ADD_FAILURE() << "no volume node";
        return nullptr;
    }
};

TEST_F(ChipHal, CapabilityWordsByDeviceId)
{
    struct Case {
        const char* what;
        std::u16string text;
        USHORT vid, pid, outputType;
        ULONG mask, value;
    } cases[] = {
        {"7241 speaker", u"7241 Headset", 0x1234, 0x0001, 0x0301, 0x3FE02F, 12},
        {"7241 S/PDIF gets zeros", u"7241 Headset", 0x1234, 0x0001, 0x0605, 0, 0},
        {"7243 1B1C:0A06", u"7243 Headset", 0x1B1C, 0x0A06, 0x0301, 0x24, 0},
        {"7243 any other", u"7243 Headset", 0x1B1C, 0x0A07, 0x0301, 0xF, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Start(Build(c.vid, c.pid, RenderThrough(9, 3, c.outputType), 1, false, {{0x50, c.text}})),
                  STATUS_SUCCESS);
        HalCapabilities caps{};
        ASSERT_EQ(object->GetStreamEngineCapabilities(0, &caps), STATUS_SUCCESS);
        EXPECT_EQ(caps.FeatureMask, c.mask);
        EXPECT_EQ(caps.Value, c.value);
        EXPECT_EQ(caps.Flags, 0u);
        PVOID uacHal = nullptr;
        EXPECT_FALSE(NT_SUCCESS(object->QueryInterface(IID_IUacHal, &uacHal)));
        Unplug();
    }
}

TEST_F(ChipHal, FeatureUnitClassByUnitIdAndChip)
{
    struct Case {
        const char* what;
        std::u16string text;
        UCHAR unit;
        int minus6;  // the register -6 dB is written as
    } cases[] = {
        {"7241 unit 12: 1.5 dB steps from +28.5 dB", u"7241", 12, -5888},
        {"7241 unit 14: 1.5 dB steps from +6 dB", u"7241", 14, -2048},
        {"7243 unit 12: the class unit", u"7243", 12, -1536},
        {"7243 unit 9: 192 per dB", u"7243", 9, -1168},
        {"7243 unit 20: the class unit", u"7243", 20, -1536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Start(Build(0x1234, 0x0002, RenderThrough(c.unit, 3, 0x0301), 1, false, {{0x50, c.text}})),
                  STATUS_SUCCESS);
        ILevelNode* volume = VolumeNode();
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(volume->SetValue(0, -6 * 65536), STATUS_SUCCESS);
        EXPECT_EQ(device->featureUnits.at(0)->Current(2, 0), c.minus6);
        Unplug();
    }
}

TEST_F(ChipHal, The7243HeadsetsSpeakerTerminalIsItsHeadphones)
{
    struct Case {
        USHORT vid;
        UCHAR terminal;
        ULONG kind;
    } cases[] = {
        {0x1B1C, 6, ENDPOINT_KIND_HP},
        {0x1B1C, 7, ENDPOINT_KIND_SPK},   // another terminal id keeps its type
        {0x1234, 6, ENDPOINT_KIND_SPK},   // another vendor keeps its type
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.terminal);
        ASSERT_EQ(Start(Build(c.vid, 0x0A06, RenderThrough(9, c.terminal, 0x0301), 1, false, {{0x50, u"7243"}})),
                  STATUS_SUCCESS);
        EXPECT_EQ(Engine(0)->GetEndpointKind(), c.kind);
        Unplug();
    }
}

// A chip device with the ids 1B1C:0A04 is not the headset whose output terminals 16 and 64 the generic HAL
// checks: the 7241, 7243 and 7250 HALs start the real player's descriptors under those ids; the generic HAL still
// refuses them.
TEST_F(ChipHal, ChipDevicesWithTheCheckedHeadsetsIdsStart)
{
    const struct {
        std::u16string text;
        NTSTATUS status;
    } cases[] = {
        {u"7241 Player", STATUS_SUCCESS},
        {u"7243 Player", STATUS_SUCCESS},
        {u"KVQ4116 Player", STATUS_SUCCESS},
        {u"Generic", STATUS_UNSUCCESSFUL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::ToU8(c.text));
        auto made = RealDevice("uac1-djplayer-08e4-0157", {{0x50, c.text}}, false);
        ASSERT_NE(made, nullptr);
        made->usb->EditDescriptors([](std::vector<uint8_t>& device, std::vector<uint8_t>&) {
            device[8] = 0x1C;
            device[9] = 0x1B;
            device[10] = 0x04;
            device[11] = 0x0A;
        });
        ASSERT_EQ(Start(std::move(made)), c.status);
        if (NT_SUCCESS(c.status)) {
            ASSERT_EQ(object->GetStreamEngineCount(), 1u);
            EXPECT_EQ(Engine(0)->GetEndpointKind(), ULONG(ENDPOINT_KIND_SPK));
            EXPECT_NE(Engine(0)->GetFormatCount(), 0u);
        }
        Unplug();
    }
}

}  // namespace
