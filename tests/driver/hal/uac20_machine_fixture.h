// A USB Audio Class 2.0 device started by the driver in the machine, with its AudioControl interface answered
// by the 2.0 device model, and the class-specific descriptors its tests build devices from.
#pragma once

#include "devices/device_profiles.h"
#include "hal/hal_uac20.h"
#include "uac_machine_fixture.h"
#include "usb/uac2_audio_control.h"

// The 2.0 model with the interrupt messages a test writes itself.
class Uac2TestModel : public sim::Uac2AudioControl {
public:
    explicit Uac2TestModel(std::vector<std::vector<uint8_t>> descriptors) : Uac2AudioControl(std::move(descriptors)) {}
    void PostMessage(std::vector<uint8_t> message) { Report(std::move(message)); }
};

namespace uac20_blocks {

using Block = std::vector<uint8_t>;

inline constexpr uint8_t kClock = 9;

inline Block Header() { return {9, 0x24, 1, 0x00, 0x02, 0x08, 0, 0, 0}; }
// Clock Source: internal programmable, frequency read/write, validity read.
inline Block ClockSource(uint8_t id = kClock) { return {8, 0x24, 0x0A, id, 0x03, 0x07, 0, 0}; }
// A terminal of two channels (L, R) on the clock; controls: bmControls' low byte (0x04: connector readable).
inline Block InputTerminal(uint8_t id, uint16_t type, uint8_t clock = kClock, uint8_t controls = 0)
{
    return {17, 0x24, 2, id, uint8_t(type), uint8_t(type >> 8), 0, clock, 2, 3, 0, 0, 0, 0, controls, 0, 0};
}
inline Block OutputTerminal(uint8_t id, uint16_t type, uint8_t source, uint8_t clock = kClock, uint8_t controls = 0)
{
    return {12, 0x24, 3, id, uint8_t(type), uint8_t(type >> 8), 0, source, clock, controls, 0, 0};
}
// A stereo feature unit whose master channel has mute and volume (both read/write).
inline Block FeatureUnit(uint8_t id, uint8_t source)
{
    return {18, 0x24, 6, id, source, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}
// The AS general and format type descriptors of an alternate setting.
inline Block AsGeneral(uint8_t terminal, uint8_t formatType, uint32_t bmFormats, uint8_t channels,
                       uint32_t channelConfig)
{
    return {16,
            0x24,
            1,
            terminal,
            0x04,  // the valid alternate settings are readable
            formatType,
            uint8_t(bmFormats),
            uint8_t(bmFormats >> 8),
            uint8_t(bmFormats >> 16),
            uint8_t(bmFormats >> 24),
            channels,
            uint8_t(channelConfig),
            uint8_t(channelConfig >> 8),
            uint8_t(channelConfig >> 16),
            uint8_t(channelConfig >> 24),
            0};
}
inline Block FormatType(uint8_t formatType, uint8_t subslot, uint8_t bits)
{
    return {6, 0x24, 2, formatType, subslot, bits};
}

}  // namespace uac20_blocks

class Uac20MachineTest : public UacMachineTest<Uac2TestModel, CHalUAC20> {
protected:
    // One alternate setting of an AudioStreaming interface: its class-specific descriptors and its data endpoint.
    struct Alternate {
        std::vector<std::vector<uint8_t>> descriptors;
        uint8_t endpoint = 0x01;
        uint16_t packetSize = 200;
    };
    struct Streaming {
        std::vector<Alternate> alternates;  // from alternate setting 1
        uint8_t protocol = 0x20;
    };
    struct Layout {
        std::vector<std::vector<uint8_t>> controls;  // class-specific AudioControl descriptors, header first
        std::vector<Streaming> streaming;            // interfaces 1, 2, ...
        uint8_t endpointAttributes = 0x03;           // of the status endpoint; 0: none
        uint16_t endpointPacketSize = 6;
        bool bulkEndpoint = false;  // a bulk IN endpoint 0x84 beside it
        USHORT idVendor = 0x1209;
        USHORT idProduct = 0x0002;
    };

    static sim::DescriptorBuilder Build(const Layout& layout)
    {
        sim::DescriptorBuilder b;
        b.Device(layout.idVendor, layout.idProduct, 1, 2, 0, 0x0200).DeviceClass(0xEF, 2, 1);
        const uint8_t endpoints = (layout.endpointAttributes != 0 ? 1 : 0) + (layout.bulkEndpoint ? 1 : 0);
        b.Interface(0, 0, endpoints, 1, 1, 0x20);
        for (const auto& d : layout.controls) {
            b.Bytes(d);
        }
        if (layout.endpointAttributes != 0) {
            b.Endpoint(kStatusEndpoint, layout.endpointAttributes, layout.endpointPacketSize, 4);
        }
        if (layout.bulkEndpoint) {
            b.Endpoint(0x84, 0x02, 512, 0);
        }
        for (size_t i = 0; i < layout.streaming.size(); ++i) {
            const Streaming& s = layout.streaming[i];
            const uint8_t number = static_cast<uint8_t>(i + 1);
            b.Interface(number, 0, 0, 1, 2, s.protocol);
            for (size_t a = 0; a < s.alternates.size(); ++a) {
                b.Interface(number, static_cast<uint8_t>(a + 1), 1, 1, 2, s.protocol);
                for (const auto& d : s.alternates[a].descriptors) {
                    b.Bytes(d);
                }
                b.Endpoint(s.alternates[a].endpoint, 0x05, s.alternates[a].packetSize, 1);
            }
        }
        return b;
    }
    // The AudioStreaming interfaces' requests (their valid alternate settings) go to the bus's side of the device.
    void InstallModel() override { usb->SetControlHandler(sim::Uac2ControlHandler(*usb, *ac, {})); }

    void Plug(const Layout& layout, const std::function<void(Uac2TestModel&)>& prepare = {})
    {
        const sim::DescriptorBuilder b = Build(layout);
        PlugDevice(b, ControlDescriptors(b.ConfigurationDescriptor()), false, prepare);
    }

    std::vector<WAVEFORMATEXTENSIBLE> Formats(ULONG engineIndex)
    {
        IStreamEngine* engine = nullptr;
        EXPECT_EQ(hal->GetStreamEngine(engineIndex, &engine), STATUS_SUCCESS);
        std::vector<WAVEFORMATEXTENSIBLE> out(engine != nullptr ? engine->GetFormatCount() : 0);
        for (ULONG i = 0; i < out.size(); ++i) {
            EXPECT_EQ(engine->GetFormat(i, &out[i]), STATUS_SUCCESS);
        }
        return out;
    }
};
