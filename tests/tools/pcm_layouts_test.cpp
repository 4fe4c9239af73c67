// Every PCM layout the driver offers moves through the tool unchanged: WAV files of 8, 16, 24 and 32-bit integer
// and 32-bit float samples with 1 to 8 channels are read and written as their bytes, the tool opens a pin with
// the format the endpoint offers (its mask, valid bits and sub-format), and play and record are bit-exact.
#include <gtest/gtest.h>

#include <filesystem>

#include "device_report.h"
#include "device_session.h"
#include "endpoint_format.h"
#include "host_files.h"
#include "streaming_device.h"
#include "support/temp_folder.h"

namespace {

// Bytes that never repeat within a few seconds and are never zero, so that they stand apart from silence.
std::vector<uint8_t> Pattern(size_t bytes, unsigned seed)
{
    std::vector<uint8_t> out(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        out[i] = static_cast<uint8_t>(1 + (i * 37 + i / 251 + seed) % 255);
    }
    return out;
}

TEST(ToolWavFiles, EveryLayoutRoundTripsAsItsBytes)
{
    // A file of one or two 16-bit or 8-bit channels with every bit valid has no extensible record, so names no
    // speaker positions.
    const tool::PcmLayout layouts[] = {
        {1, 8000, 8, false, 0},      {2, 44100, 16, false, 0},     {2, 48000, 24, false, 0x3},
        {4, 48000, 32, false, 0x33}, {6, 96000, 16, false, 0x3F},  {8, 48000, 32, true, 0x63F},
        {3, 32000, 24, false, 0},    {1, 22050, 32, true, 0},      {2, 48000, 24, false, 0x3, 20},
        {2, 48000, 16, false, 0x3, 12},
    };
    const TempFolder folder("layouts");
    const std::string path = folder.File("layout.wav");
    for (const auto& layout : layouts) {
        const std::vector<uint8_t> bytes = Pattern(layout.BlockAlign() * 100, layout.channels);
        std::string error;
        ASSERT_TRUE(tool::WriteWav(path, layout, bytes, &error)) << error;
        tool::PcmLayout read;
        std::vector<uint8_t> back;
        ASSERT_TRUE(tool::ReadWav(path, &read, &back, &error)) << tool::LayoutText(layout) << ": " << error;
        std::filesystem::remove(path);
        EXPECT_EQ(tool::LayoutText(read), tool::LayoutText(layout));
        EXPECT_EQ(read.channelMask, layout.channelMask) << tool::LayoutText(layout);
        EXPECT_EQ(read.ValidBits(), layout.ValidBits()) << tool::LayoutText(layout);
        EXPECT_EQ(back, bytes) << tool::LayoutText(layout);
    }
}

TEST(ToolEndpointFormats, TheOfferedFormatThatCarriesTheFileUnchanged)
{
    const std::vector<tool::PinFormat> offered = {
        {2, 48000, 16, 16, 0x3, false}, {2, 48000, 16, 16, 0x0, false}, {4, 48000, 32, 24, 0x33, false},
        {2, 48000, 32, 32, 0x3, true},  {2, 48000, 24, 20, 0x3, false}, {2, 48000, 24, 24, 0x3, false},
    };
    struct Case {
        tool::PcmLayout wav;
        int chosen;  // -1: none fits
    } cases[] = {
        {{2, 48000, 16, false, 0}, 0},         // no mask named: the first
        {{2, 48000, 16, false, 0x3}, 0},
        {{4, 48000, 32, false, 0}, 2},         // neither named: the endpoint's mask and valid bits
        {{4, 48000, 32, false, 0x33, 24}, 2},  // both named and offered
        {{4, 48000, 32, false, 0x0F, 24}, -1}, // other speaker positions
        {{4, 48000, 32, false, 0x33, 32}, -1}, // other valid bits
        {{4, 48000, 32, false, 0x07, 24}, -1}, // three positions for four channels
        {{2, 48000, 24, false, 0}, 5},         // valid bits not named: all of them where offered
        {{2, 48000, 24, false, 0x3, 20}, 4},
        {{2, 48000, 32, true, 0x3}, 3},
        {{2, 44100, 16, false, 0x3}, -1},      // another rate
        {{2, 48000, 8, false, 0x3}, -1},       // another sample width: never converted
        {{2, 48000, 32, false, 0x3}, -1},      // integer where the endpoint has float
        {{1, 48000, 16, false, 0x4}, -1},
    };
    for (const Case& c : cases) {
        tool::PinFormat chosen;
        const bool found = tool::ChooseFormat(offered, c.wav, &chosen);
        ASSERT_EQ(found, c.chosen >= 0) << tool::LayoutText(c.wav);
        if (found) {
            EXPECT_EQ(tool::FormatText(chosen), tool::FormatText(offered[c.chosen])) << tool::LayoutText(c.wav);
        }
    }
    // A capture pair with and without a mask: the file's mask picks.
    tool::PinFormat chosen;
    ASSERT_TRUE(tool::ChooseFormat({offered[1], offered[0]}, {2, 48000, 16, false, 0x3}, &chosen));
    EXPECT_EQ(chosen.channelMask, 0x3u);
    EXPECT_NE(tool::OfferedFormatsText(offered).find("4 ch 24/32 bit PCM 48000 Hz mask 0x33"), std::string::npos);
}

// A device whose render and capture interfaces offer one setting per layout, at high speed so that eight float
// channels fit a packet.
std::unique_ptr<sim::ProfileDevice> LayoutDevice()
{
    const std::vector<tooltest::Setting> render = {
        {1, 1, 8, 2, {48000}}, {2, 2, 16, 1, {48000}}, {2, 3, 24, 1, {48000}}, {4, 4, 24, 1, {48000}},
        {8, 4, 32, 3, {48000}}, {6, 2, 16, 1, {48000}}, {3, 4, 32, 1, {48000}},
    };
    const std::vector<tooltest::Setting> capture = {
        {1, 1, 8, 2, {48000}}, {2, 3, 24, 1, {48000}}, {4, 4, 24, 1, {48000}}, {8, 4, 32, 3, {48000}},
        {5, 2, 16, 1, {48000}},
    };
    return tooltest::StreamingDevice(true, 1, render, capture);
}

TEST(ToolPcmLayouts, PlayAndRecordEveryOfferedLayoutBitExact)
{
    auto device = LayoutDevice();
    const nlohmann::json report = tool::DescribeDevice(*device->usb);
    ASSERT_FALSE(report.contains("error")) << report.dump(1);
    tool::DeviceSession session({}, std::move(device));
    std::string error;
    ASSERT_TRUE(session.Start(&error)) << error;
    auto filters = session.WaveFilters();
    ASSERT_EQ(filters.size(), 2u);

    const auto renderFormats = session.OfferedFormats(filters[0]);
    ASSERT_EQ(renderFormats.size(), 7u);
    for (const tool::PinFormat& format : renderFormats) {
        const std::vector<uint8_t> pcm = Pattern(format.Layout().BlockAlign() * 4800, format.channels);
        std::vector<uint8_t> received;
        ASSERT_TRUE(session.Play(filters[0], format, pcm, 0x01, &received, &error)) << tool::FormatText(format) << ": " << error;
        auto at = std::search(received.begin(), received.end(), pcm.begin(), pcm.begin() + 64);
        ASSERT_NE(at, received.end()) << tool::FormatText(format);
        ASSERT_GE(static_cast<size_t>(received.end() - at), pcm.size()) << tool::FormatText(format);
        EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), at)) << tool::FormatText(format);
        session.Bus().Iso().ClearRecords();
    }

    const auto captureFormats = session.OfferedFormats(filters[1]);
    ASSERT_GE(captureFormats.size(), 5u);
    for (const tool::PinFormat& format : captureFormats) {
        std::vector<uint8_t> sent;
        auto signal = [&sent](uint8_t* data, ULONG bytes) {
            for (ULONG i = 0; i < bytes; ++i) {
                data[i] = static_cast<uint8_t>(1 + (sent.size() * 37 + sent.size() / 251) % 255);
                sent.push_back(data[i]);
            }
        };
        std::vector<uint8_t> captured;
        ASSERT_TRUE(session.Record(filters[1], format, 4800, 0x82, signal, &captured, &error))
            << tool::FormatText(format) << ": " << error;
        ASSERT_EQ(captured.size(), 4800u * format.Layout().BlockAlign());
        ASSERT_GE(sent.size(), captured.size());
        EXPECT_TRUE(std::equal(captured.begin(), captured.end(), sent.begin())) << tool::FormatText(format);
    }
}

}  // namespace
