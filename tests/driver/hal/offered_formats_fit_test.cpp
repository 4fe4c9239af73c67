// What a device offers can play: every format of every stream engine has its largest packet at its rate fit the data
// endpoint of the alternate setting that carries it (the fractional frame rounded up), on every built-in profile
// and real device, at both speeds and several service intervals. An endpoint left with no format is left out; the
// device still starts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/device_profiles.h"
#include "stream/usb_audio_stream.h"
#include "support/real_device.h"
#include "uac10_device_fixture.h"

namespace {

std::unique_ptr<sim::ProfileDevice> Real(const char* folder) { return RealDevice(folder, {{0x50, u"Generic"}}); }

// The endpoints of one alternate setting, read from the configuration bytes.
struct SettingEndpoint {
    bool in;
    bool isochronous;
    bool data;  // usage type data
    unsigned maxPacket;
    unsigned interval;
};

std::vector<SettingEndpoint> EndpointsOf(const std::vector<uint8_t>& config, unsigned number, unsigned alternate)
{
    std::vector<SettingEndpoint> endpoints;
    bool inSetting = false;
    for (size_t at = 0; at + 2 <= config.size() && config[at] >= 2 && at + config[at] <= config.size();
         at += config[at]) {
        const uint8_t* d = &config[at];
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[0] >= 9) {
            inSetting = d[2] == number && d[3] == alternate && d[5] == 1 && d[6] == 2;
        } else if (inSetting && d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && d[0] >= 7) {
            endpoints.push_back({(d[2] & 0x80) != 0, (d[3] & 3) == 1, ((d[3] >> 4) & 3) == 0,
                                 unsigned(d[4] | (d[5] << 8)), d[6]});
        }
    }
    return endpoints;
}

// Every isochronous data endpoint of the configuration served at that bInterval.
void SetDataIntervals(sim::UsbDevice& usb, uint8_t interval)
{
    usb.EditDescriptors([interval](std::vector<uint8_t>&, std::vector<uint8_t>& config) {
        for (size_t at = 0; at + 7 <= config.size() && config[at] >= 2; at += config[at]) {
            uint8_t* d = &config[at];
            if (d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && (d[3] & 3) == 1 && ((d[3] >> 4) & 3) == 0) {
                d[6] = interval;
            }
        }
    });
}

class OfferedFormats : public Uac10DeviceTest {
protected:
    // Checks every format of every engine against its setting's data endpoint; the formats per engine go to
    // counts.
    void CheckEngines(const std::string& device, bool highSpeed, std::vector<ULONG>* counts = nullptr)
    {
        const auto& config = this->device->usb->ConfigurationBytes();
        for (ULONG e = 0; e < object->GetStreamEngineCount(); ++e) {
            auto* stream = static_cast<CUsbAudioStream*>(Engine(e));
            const bool capture = stream->IsCapture() != 0;
            if (counts != nullptr) {
                counts->push_back(stream->GetFormatCount());
            }
            for (ULONG i = 0; i < stream->GetFormatCount(); ++i) {
                WAVEFORMATEXTENSIBLE format;
                ASSERT_EQ(stream->GetFormat(i, &format), STATUS_SUCCESS);
                ULONG alternate = 0;
                ASSERT_EQ(stream->FindAlternateSetting(&format, &alternate), STATUS_SUCCESS);
                const auto endpoints = EndpointsOf(config, stream->GetInterfaceNumber(), alternate);
                const SettingEndpoint* data = nullptr;
                const SettingEndpoint* counted = nullptr;
                for (const auto& endpoint : endpoints) {
                    data = endpoint.in == capture ? &endpoint : data;
                    counted = counted == nullptr && endpoint.isochronous && endpoint.data ? &endpoint : counted;
                }
                const unsigned rate = format.Format.nSamplesPerSec;
                SCOPED_TRACE(device + ", engine " + std::to_string(e) + ", alt " + std::to_string(alternate) + ", " +
                             std::to_string(rate) + " Hz, " + std::to_string(format.Format.nChannels) + " ch");
                ASSERT_NE(data, nullptr);
                ASSERT_TRUE(data->isochronous);
                ASSERT_EQ(counted, data);
                // Packets per millisecond: one per frame at full speed, 8 >> (bInterval - 1) at high speed.
                ASSERT_TRUE(!highSpeed || (data->interval >= 1 && data->interval <= 4));
                const unsigned perMs = highSpeed ? 8u >> (data->interval - 1) : 1u;
                const unsigned room = (data->maxPacket & 0x7FF) * (highSpeed ? 1 + ((data->maxPacket >> 11) & 3) : 1);
                // A 7250 render stream sends each frame's first two channels.
                const unsigned frame = device == "chip7250" && !capture
                                           ? format.Format.nBlockAlign / (format.Format.nChannels / 2)
                                           : format.Format.nBlockAlign;
                const unsigned largest = (rate + perMs * 1000 - 1) / (perMs * 1000) * frame;
                EXPECT_LE(largest, room);
            }
        }
    }
};

TEST_F(OfferedFormats, EveryFormatsLargestPacketFitsItsEndpoint)
{
    const uint8_t intervals[] = {1, 2, 4, 5};
    for (const auto& d : EveryDevice()) {
        for (bool highSpeed : {false, true}) {
            for (uint8_t interval : intervals) {
                SCOPED_TRACE(d.name + (highSpeed ? ", high speed" : ", full speed") + ", bInterval " +
                             std::to_string(interval));
                auto made = d.make();
                made->usb->SetHighSpeed(highSpeed);
                SetDataIntervals(*made->usb, interval);
                machine.Kernel().ClearDebugLog();
                ASSERT_EQ(Start(std::move(made)), STATUS_SUCCESS);
                CheckEngines(d.name, highSpeed);
                if (highSpeed && interval > 4) {
                    // Served less often than once a millisecond: nothing the streams can run on.
                    EXPECT_EQ(object->GetStreamEngineCount(), 0u);
                    EXPECT_TRUE(machine.Kernel().DebugLogContains("the endpoint is left out"));
                }
                Unplug();
            }
        }
    }
}

// What each real device offers by speed and interval: only the rates whose packets fit, and all of those.
TEST_F(OfferedFormats, RealDevicesOfferTheRatesTheirEndpointsCarry)
{
    const struct {
        const char* folder;
        bool highSpeed;
        uint8_t interval;  // 0: the descriptors' own
        std::vector<ULONG> counts;
    } cases[] = {
        // 776 bytes of 32-bit stereo at full speed: 97 frames, 96 kHz; 24-bit 129 frames, 16-bit 194: every rate to
        // 96 kHz, and 176.4 and 192 kHz in 16 bits. At high speed all eight in each.
        {"uac2-dac-2d87-c002", false, 0, {4 + 4 + 6 + 4}},
        {"uac2-dac-2d87-c002", true, 0, {8 + 8 + 8 + 8}},
        // 392 bytes of 4-channel 16-bit at 48 kHz: 49 frames a millisecond at most, fine at bInterval 4 (once a
        // millisecond), and so 6 frames a microframe at bInterval 1.
        {"uac1-gamepad-054c-0ce6", true, 0, {1, 2}},
        {"uac1-gamepad-054c-0ce6", true, 1, {1, 2}},
        {"uac1-djplayer-08e4-0157", false, 0, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + (c.highSpeed ? ", high speed" : ", full speed"));
        auto made = Real(c.folder);
        made->usb->SetHighSpeed(c.highSpeed);
        if (c.interval != 0) {
            SetDataIntervals(*made->usb, c.interval);
        }
        ASSERT_EQ(Start(std::move(made)), STATUS_SUCCESS);
        std::vector<ULONG> counts;
        CheckEngines(c.folder, c.highSpeed, &counts);
        EXPECT_EQ(counts, c.counts);
        Unplug();
    }
}

}  // namespace
