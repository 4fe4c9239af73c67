// A USB Audio Class 2.0 device for the entity tests: the 2.0 AudioControl model behind the test HAL, and the
// class-specific descriptors the tests build their devices from.
#pragma once

#include "driver/function/uac1/uac1_fixture.h"
#include "usb/uac2_audio_control.h"

using Block = std::vector<uint8_t>;

class Uac2EntityTest : public UacEntityTest<sim::Uac2AudioControl> {
protected:
    template <class T>
    T* Build(const Block& descriptor, NTSTATUS expected = STATUS_SUCCESS)
    {
        return BuildWith<T>(&T::Init, descriptor, expected);
    }

    // The logged requests that the device stalled.
    std::vector<sim::AudioControlRequests::Logged> Stalled() const
    {
        std::vector<sim::AudioControlRequests::Logged> out;
        for (const auto& l : ac->Log()) {
            if (l.stalled) {
                out.push_back(l);
            }
        }
        return out;
    }

    // The rates a clock node keeps.
    static std::vector<ULONG> NodeRates(ITopoNode* node)
    {
        IClockNode* clock = nullptr;
        EXPECT_EQ(node->QueryInterface(IID_IClockNode, reinterpret_cast<PVOID*>(&clock)), STATUS_SUCCESS);
        std::vector<ULONG> rates(40);
        ULONG count = static_cast<ULONG>(rates.size());
        EXPECT_EQ(clock->GetSampleRates(&count, rates.data()), STATUS_SUCCESS);
        clock->Release();
        rates.resize(count);
        return rates;
    }
};

inline void PutLe(Block& b, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// Clock Source: internal programmable, bmControls (frequency pair, validity pair).
inline Block ClockSource(uint8_t id, uint8_t controls = 0x07) { return {8, 0x24, 0x0A, id, 0x03, controls, 0, 0}; }

// Input Terminal of two channels (L, R) on clock clock; controls: the low byte of bmControls.
inline Block InputTerminal(uint8_t id, uint16_t type, uint8_t clock, uint8_t controls = 0)
{
    return {17, 0x24, 2, id, static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), 0, clock, 2, 3, 0, 0, 0,
            0, controls, 0, 0};
}

inline Block OutputTerminal(uint8_t id, uint16_t type, uint8_t source, uint8_t clock, uint8_t controls = 0)
{
    return {12, 0x24, 3, id, static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), 0, source, clock,
            controls, 0, 0};
}

// Feature Unit: one 32-bit bmaControls entry per channel, master first.
inline Block FeatureUnit(uint8_t id, uint8_t source, const std::vector<uint32_t>& entries)
{
    Block d = {static_cast<uint8_t>(6 + 4 * entries.size()), 0x24, 6, id, source};
    for (uint32_t e : entries) {
        PutLe(d, e, 4);
    }
    d.push_back(0);
    return d;
}

// A control selector's bit pair in a bmaControls entry: 1 readable, 2 writable, 3 both.
inline uint32_t Pair(uint32_t cs, uint32_t access) { return access << (2 * ((cs & 0x7F) - 1)); }

inline Block SelectorUnit(uint8_t id, const Block& sources, uint8_t controls = 0x03)
{
    Block d = {static_cast<uint8_t>(7 + sources.size()), 0x24, 5, id, static_cast<uint8_t>(sources.size())};
    d.insert(d.end(), sources.begin(), sources.end());
    d.push_back(controls);
    d.push_back(0);
    return d;
}

// Mixer Unit to two channels, one byte of mixer controls.
inline Block MixerUnit(uint8_t id, const Block& sources)
{
    Block d = {static_cast<uint8_t>(14 + sources.size()), 0x24, 4, id, static_cast<uint8_t>(sources.size())};
    d.insert(d.end(), sources.begin(), sources.end());
    const Block rest = {2, 3, 0, 0, 0, 0, 0x00, 0x00, 0};  // channels, config, names, mixer controls, controls, iMixer
    d.insert(d.end(), rest.begin(), rest.end());
    return d;
}

inline Block ExtensionUnit(uint8_t id, const Block& sources, uint8_t controls = 0x01)
{
    Block d = {static_cast<uint8_t>(15 + sources.size()), 0x24, 9, id, 0x34, 0x12,
               static_cast<uint8_t>(sources.size())};
    d.insert(d.end(), sources.begin(), sources.end());
    const Block rest = {2, 3, 0, 0, 0, 0, controls, 0};  // channels, config, names, controls, iExtension
    d.insert(d.end(), rest.begin(), rest.end());
    return d;
}
