// The 2.0 devices through the driver with the host tool: the built-in "uac2-dac" and the real 2.0 DAC of
// tests/data each play a ramp through the first format of every render endpoint bit for bit, and record what
// the device's IN endpoint produced bit for bit.
#include <gtest/gtest.h>

#include <algorithm>

#include "device_report.h"
#include "device_session.h"
#include "device_source.h"
#include "endpoint_format.h"

namespace {

// `bytes` bytes of whole frames that are never zero and do not repeat within a second of audio.
std::vector<uint8_t> Ramp(size_t bytes)
{
    std::vector<uint8_t> out(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        out[i] = static_cast<uint8_t>(1 + (i * 7 + i / 251) % 255);
    }
    return out;
}

// The endpoints' wave filters in the report's order: the render ones and the capture ones each keep the order of
// their interfaces.
const platform::portcls::Subdevice* FilterOf(const std::vector<platform::portcls::Subdevice>& filters,
                                             const nlohmann::json& endpoints, size_t index)
{
    const bool capture = endpoints[index]["capture"].get<bool>();
    size_t nth = 0;
    for (size_t i = 0; i < index; ++i) {
        nth += endpoints[i]["capture"].get<bool>() == capture ? 1 : 0;
    }
    for (const auto& f : filters) {
        const bool in = f.name.find(u"In") != std::u16string::npos;
        if (in == capture && nth-- == 0) {
            return &f;
        }
    }
    return nullptr;
}

}  // namespace

TEST(Uac2Devices, PlayTheFirstFormatOfEachRenderEndpointAndRecordBitExact)
{
    const tool::DeviceChoice choices[] = {
        {"uac2-dac", "", {}},
        {"", std::string(USBAUDIO_TEST_DATA) + "/realdev/uac2-dac-2d87-c002/descriptors", {}},
    };
    for (const auto& choice : choices) {
        SCOPED_TRACE(choice.profile + choice.descriptors);
        std::string name, error;
        auto device = tool::MakeDevice(choice, &name, &error);
        ASSERT_TRUE(device) << error;
        const nlohmann::json report = tool::DescribeDevice(*device->usb);
        ASSERT_FALSE(report.contains("error")) << report.dump(1);
        tool::DeviceSession session({}, std::move(device));
        ASSERT_TRUE(session.Start(&error)) << error;
        const auto filters = session.WaveFilters();
        const auto& endpoints = report["endpoints"];
        ASSERT_FALSE(endpoints.empty());
        for (size_t i = 0; i < endpoints.size(); ++i) {
            const auto& endpoint = endpoints[i];
            SCOPED_TRACE(endpoint["name"].get<std::string>());
            const auto* filter = FilterOf(filters, endpoints, i);
            ASSERT_NE(filter, nullptr);
            const auto offered = session.OfferedFormats(*filter);
            ASSERT_FALSE(offered.empty());
            const tool::PinFormat format = offered[0];
            const size_t block = format.Layout().BlockAlign();
            const auto address =
                static_cast<UCHAR>(std::stoul(endpoint["usbEndpoints"][0]["address"].get<std::string>(), nullptr, 16));
            if (!endpoint["capture"].get<bool>()) {
                // A fifth of a second behind the stream's lead of silence, found by its first frames.
                const std::vector<uint8_t> pcm = Ramp(format.rate / 5 * block);
                std::vector<uint8_t> received;
                ASSERT_TRUE(session.Play(*filter, format, pcm, address, &received, &error)) << error;
                auto first = std::search(received.begin(), received.end(), pcm.begin(), pcm.begin() + 4 * block);
                ASSERT_NE(first, received.end()) << "the ramp's start never reached the device";
                const size_t start = static_cast<size_t>(first - received.begin());
                ASSERT_GE(received.size() - start, pcm.size()) << "the ramp arrived cut short";
                EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), received.begin() + start));
            } else {
                const size_t frames = format.rate / 2;
                const std::vector<uint8_t> input = Ramp(2 * frames * block);
                size_t offset = 0;
                auto signal = [&input, &offset](uint8_t* data, ULONG bytes) {
                    for (ULONG b = 0; b < bytes; ++b, ++offset) {
                        data[b] = offset < input.size() ? input[offset] : 0;
                    }
                };
                std::vector<uint8_t> captured;
                ASSERT_TRUE(session.Record(*filter, format, frames, address, signal, &captured, &error)) << error;
                // The recording starts where the engine's first read found the device's stream.
                auto first = std::search(input.begin(), input.end(), captured.begin(), captured.begin() + 4 * block);
                ASSERT_NE(first, input.end()) << "the recording does not come from the device's stream";
                const size_t start = static_cast<size_t>(first - input.begin());
                ASSERT_LE(start + captured.size(), input.size());
                EXPECT_TRUE(std::equal(captured.begin(), captured.end(), input.begin() + start));
            }
        }
    }
}
