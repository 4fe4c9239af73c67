// Identification inside the generic 1.0 HAL's Init: the identification string (index 0x50, else 0x32), the chips'
// vendor answers and the devices known by their ids set the capability words each endpoint reports.
#include "uac10_device_fixture.h"

namespace {

const auto kRenderTo = [](USHORT outputType) {
    return [outputType](sim::DescriptorBuilder& b) {
        b.Descriptor({0x24, 2, 1, 0x01, 0x01, 0, 2, 3, 0, 0, 0})
            .Descriptor({0x24, 3, 3, UCHAR(outputType), UCHAR(outputType >> 8), 0, 1, 0});
    };
};
const auto kMicrophone = [](sim::DescriptorBuilder& b) {
    b.Descriptor({0x24, 2, 1, 0x01, 0x02, 0, 1, 0, 0, 0, 0}).Descriptor({0x24, 3, 10, 0x01, 0x01, 0, 1, 0});
};

class HalIdentity : public Uac10DeviceTest {};

TEST_F(HalIdentity, CapabilityWordsOfEachEndpoint)
{
    const std::map<uint8_t, std::u16string> none;
    struct Case {
        const char* what;
        USHORT vid, pid;
        std::map<uint8_t, std::u16string> strings;
        bool capture;
        USHORT outputType;            // render: the outside terminal's type
        std::vector<uint8_t> answers;  // one byte per vendor request, in order
        ULONG mask, value;
        ULONGLONG flags;
    } cases[] = {
        {"ids only: 047F:D957", 0x047F, 0xD957, none, false, 0x0301, {}, 0x3C0264, 12, 0},
        {"ids and a text: the text decides", 0x047F, 0xD957, {{0x50, u"Generic"}}, false, 0x0301, {}, 0, 0, 0},
        {"0x32 read when 0x50 is missing", 0x09DA, 0x2701, {{0x32, u"7244"}}, false, 0x0301, {31}, 0x3E00A5, 0, 0x41},
        {"0x50 before 0x32", 0x09DA, 0x2701, {{0x50, u"Other"}, {0x32, u"7244"}}, false, 0x0301, {}, 0, 0, 0},
        {"too short for the prefix", 0x09DA, 0x2702, {{0x50, u"724"}}, false, 0x0301, {}, 0, 0, 0},
        {"1A7E:0058 microphone", 0x1A7E, 0x0058, {{0x50, u"7244"}}, true, 0, {31}, 0xBE10A0, 0, 0x41},
        {"1A7E:0058 S/PDIF", 0x1A7E, 0x0058, {{0x50, u"7244"}}, false, 0x0605, {31}, 0x3E10A0, 0, 0x41},
        {"1A7E:0065 speaker", 0x1A7E, 0x0065, {{0x50, u"7244"}}, false, 0x0301, {31}, 0x3E00A0, 0, 0x41},
        {"251F:3001 S/PDIF", 0x251F, 0x3001, {{0x50, u"7244"}}, false, 0x0605, {31}, 0, 0, 0},
        {"251F:3001 speaker", 0x251F, 0x3001, {{0x50, u"7244"}}, false, 0x0301, {31}, 0x3E00A4, 0, 0x40},
    };
    for (const auto& c : cases) {
        auto profile = c.capture ? Build(c.vid, c.pid, kMicrophone, 10, true, c.strings)
                                 : Build(c.vid, c.pid, kRenderTo(c.outputType), 1, false, c.strings);
        std::vector<uint8_t> answers = c.answers;
        size_t asked = 0;
        profile->usb->SetControlHandler([&](const sim::ControlSetup& s, std::vector<uint8_t>& d) {
            if (s.Type() == 2 && s.Recipient() == 3 && d.size() == 1 && asked < answers.size()) {
                d[0] = answers[asked++];
                return USBD_STATUS(USBD_STATUS_SUCCESS);
            }
            return USBD_STATUS(USBD_STATUS_STALL_PID);
        });
        ASSERT_EQ(Start(std::move(profile)), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(asked, c.answers.size()) << c.what;
        ASSERT_EQ(object->GetStreamEngineCount(), 1u) << c.what;
        HalCapabilities caps{};
        ASSERT_EQ(object->GetStreamEngineCapabilities(0, &caps), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(caps.FeatureMask, c.mask) << c.what;
        EXPECT_EQ(caps.Value, c.value) << c.what;
        EXPECT_EQ(+caps.Flags, c.flags) << c.what;
        // An index past the last engine answers for the last one.
        HalCapabilities past{};
        ASSERT_EQ(object->GetStreamEngineCapabilities(7, &past), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(past.FeatureMask, caps.FeatureMask) << c.what;
        EXPECT_EQ(object->GetStreamEngineCapabilities(0, nullptr), STATUS_UNSUCCESSFUL) << c.what;
        Unplug();
    }
}

// Without a text and outside the devices known by their ids the start fails with the status of the second string
// request (here one the device never answers, so it is cancelled), and nothing is parsed.
TEST_F(HalIdentity, NoTextFailsWithTheSecondRequestsStatus)
{
    auto profile = Build(0x1209, 0x0001, kRenderTo(0x0301), 1, false, {});
    profile->usb->InjectFault(sim::UsbFault::NoAnswer, [](const sim::UsbRequest& r) {
        return r.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE && r.setup.wValue == 0x0332;
    });
    EXPECT_EQ(Start(std::move(profile)), STATUS_CANCELLED);
    EXPECT_EQ(object->GetStreamEngineCount(), 0u);
}

// The headphone device 1B1C:0A04 is known by its ids, needs output terminals 16 and 64, and like every device of
// its maker shows its speaker terminal 16 as headphones, also in the configuration descriptor the device object holds.
TEST_F(HalIdentity, HeadphoneDevicesOfVendor1B1C)
{
    const auto terminals = [](UCHAR second, bool secondIsInput) {
        return [=](sim::DescriptorBuilder& b) {
            b.Descriptor({0x24, 2, 1, 0x01, 0x01, 0, 2, 3, 0, 0, 0}).Descriptor({0x24, 3, 16, 0x01, 0x03, 0, 1, 0});
            if (secondIsInput) {
                b.Descriptor({0x24, 2, second, 0x01, 0x02, 0, 1, 0, 0, 0, 0});
            } else {
                b.Descriptor({0x24, 3, second, 0x03, 0x06, 0, 1, 0});
            }
        };
    };
    struct Case {
        const char* what;
        USHORT pid;
        std::function<void(sim::DescriptorBuilder&)> controls;
        NTSTATUS status;
        ULONG mask;
    } cases[] = {
        {"0A04 with terminals 16 and 64", 0x0A04, terminals(64, false), STATUS_SUCCESS, 0x24},
        {"0A04 without terminal 64", 0x0A04, terminals(65, false), STATUS_UNSUCCESSFUL, 0},
        {"0A04 with an input terminal 64", 0x0A04, terminals(64, true), STATUS_UNSUCCESSFUL, 0},
        {"another device of the maker", 0x0A05, terminals(65, false), STATUS_SUCCESS, 0},
    };
    for (const auto& c : cases) {
        auto profile = Build(0x1B1C, c.pid, c.controls, 1, false, c.pid == 0x0A04 ? std::map<uint8_t, std::u16string>{}
                                                                                  : std::map<uint8_t, std::u16string>{
                                                                                        {0x50, u"Generic"}});
        ASSERT_EQ(Start(std::move(profile)), c.status) << c.what;
        if (!NT_SUCCESS(c.status)) {
            EXPECT_EQ(object->GetStreamEngineCount(), 0u) << c.what;
            Unplug();
            continue;
        }
        HalCapabilities caps{};
        ASSERT_EQ(object->GetStreamEngineCapabilities(0, &caps), STATUS_SUCCESS);
        EXPECT_EQ(caps.FeatureMask, c.mask) << c.what;
        // Terminal 16 reads as headphones in the held descriptor; the other output terminal keeps its type.
        const PUSB_CONFIGURATION_DESCRIPTOR config = object->GetConfigurationDescriptor();
        const auto* bytes = reinterpret_cast<const UCHAR*>(config);
        int seen = 0;
        for (ULONG at = 0; at + 6 <= config->wTotalLength && bytes[at] != 0; at += bytes[at]) {
            if (bytes[at + 1] == 0x24 && bytes[at + 2] == 3 && (bytes[at + 3] == 16 || bytes[at + 3] >= 64)) {
                const USHORT type = USHORT(bytes[at + 4] | (bytes[at + 5] << 8));
                EXPECT_EQ(type, bytes[at + 3] == 16 ? 0x0302 : 0x0603) << c.what;
                ++seen;
            }
        }
        EXPECT_EQ(seen, 2) << c.what;
        Unplug();
    }
}

}  // namespace
