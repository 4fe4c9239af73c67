// The AudioControl side of a USB Audio Class 2.0 device, derived from its class-specific descriptors: every
// control that a descriptor declares readable or writable answers CUR (and RANGE where the control has a range,
// in the layout of its parameter width: 1, 2 or 4 bytes with wNumSubRanges first); a request for a control the
// entity lacks, a write to a read-only control and any request of another kind stall, as on a real device.
// Clock sources keep a sampling frequency within a range a profile sets and a validity; feature units keep a value
// per control and channel, and a memory space (MEM) that can hold a vendor control block; terminals answer their
// connector control from the plugged channels, their cluster from the descriptor and, when a profile gives them,
// a jack table (channel 0xFF) and a list of output types (selector 8); selector units keep their input.
// Changes that the device makes itself (a profile's setters) post 6-byte interrupt messages for the interrupt
// endpoint to take; changes the host requests do not.
// Every request is logged with its setup fields and its bytes and can be made to fail (AudioControlRequests).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "usb/audio_control_requests.h"

namespace sim {

class Uac2AudioControl : public AudioControlRequests {
public:
    enum : uint8_t { CUR = 0x01, RANGE = 0x02, MEM = 0x03 };
    enum : uint8_t {
        SUBTYPE_INPUT_TERMINAL = 2,
        SUBTYPE_OUTPUT_TERMINAL = 3,
        SUBTYPE_MIXER_UNIT = 4,
        SUBTYPE_SELECTOR_UNIT = 5,
        SUBTYPE_FEATURE_UNIT = 6,
        SUBTYPE_EXTENSION_UNIT = 9,
        SUBTYPE_CLOCK_SOURCE = 0x0A,
        SUBTYPE_CLOCK_SELECTOR = 0x0B,
        SUBTYPE_CLOCK_MULTIPLIER = 0x0C,
    };
    // Control selectors the model gives meaning to.
    enum : uint8_t {
        CS_SAM_FREQ = 1,
        CS_CLOCK_VALID = 2,
        TE_CONNECTOR = 2,
        TE_CLUSTER = 4,
        TE_OUTPUT_TYPE = 8,  // a vendor extension of the output terminal: the output type it is switched to
        JACK_TABLE_CHANNEL = 0xFF,
    };

    struct Subrange {
        int64_t min = 0;
        int64_t max = 0;
        int64_t res = 0;
    };
    struct Jack {
        uint32_t channelMapping = 0;
        uint32_t word = 0;
    };
    using Interrupt = std::array<uint8_t, 6>;

    // descriptors: the class-specific AudioControl descriptors of the interface, each whole (bLength first).
    explicit Uac2AudioControl(std::vector<std::vector<uint8_t>> descriptors, uint8_t interfaceNumber = 0);

    // Whether the entity declares the control on that channel readable or writable.
    bool Readable(uint8_t entity, uint8_t cs, uint8_t cn = 0) const;
    bool Writable(uint8_t entity, uint8_t cs, uint8_t cn = 0) const;

    // Clock sources: the sampling-frequency range (discrete, continuous or several subranges), the frequency the
    // clock runs at (the device's own change: posts an interrupt) and its validity.
    void SetClockRange(uint8_t clockId, std::vector<Subrange> subranges);
    uint32_t Frequency(uint8_t clockId) const;
    void SetFrequency(uint8_t clockId, uint32_t hertz);
    void SetClockValid(uint8_t clockId, bool valid);

    // A control's value on one channel, as a signed number of its width (a 1-, 2- or 4-byte parameter).
    int64_t Current(uint8_t entity, uint8_t cs, uint8_t cn = 0) const;
    // The device changes it (a knob turned): posts an interrupt.
    void SetCurrent(uint8_t entity, uint8_t cs, uint8_t cn, int64_t value);
    // The range of a control on every channel that has it; posts a RANGE interrupt.
    void SetRange(uint8_t entity, uint8_t cs, std::vector<Subrange> subranges);

    // A feature unit's memory space, whose MEM answers start at wValue. A unit without one stalls MEM.
    void SetMemory(uint8_t unitId, std::vector<uint8_t> block);
    // A vendor control block: 16 bytes not interpreted, the block's length, one 32-bit entry per channel with the
    // bit pairs of bmaControls (2(k - 1) for vendor control 0x80 | k). Its controls answer CUR (and RANGE: 0x82).
    static std::vector<uint8_t> VendorControlBlock(const std::vector<uint32_t>& entries);

    // Terminals: the channels that have a plug (posts a connector interrupt), the jack table answered on
    // channel 0xFF (none: it stalls), the output types listed (none: selector 8 stalls) and the current one.
    void SetPlugged(uint8_t terminalId, uint32_t channels);
    void SetJacks(uint8_t terminalId, std::vector<Jack> jacks, uint16_t outputType = 0);
    void SetOutputTypes(uint8_t terminalId, std::vector<uint16_t> types);
    uint16_t CurrentOutputType(uint8_t terminalId) const;
    void SetCurrentOutputType(uint8_t terminalId, uint16_t type);

    uint8_t SelectorInput(uint8_t unitId) const { return static_cast<uint8_t>(Current(unitId, 1)); }
    void SetSelectorInput(uint8_t unitId, uint8_t input) { SetCurrent(unitId, 1, 0, input); }

    // The interrupt messages posted and not yet taken, oldest first; the endpoint takes them one by one, and a
    // sink (if set) hears of each as it is posted.
    bool TakeInterrupt(Interrupt* message);
    size_t PendingInterrupts() const { return m_interrupts.size(); }
    void SetInterruptSink(std::function<void()> sink) { m_sink = std::move(sink); }
    // Hears every new frequency of a clock source, the host's and the device's own.
    void SetFrequencyListener(std::function<void(uint8_t clockId, uint32_t hertz)> listener)
    {
        m_frequencyListener = std::move(listener);
    }

protected:
    bool Answer(const ControlSetup& setup, std::vector<uint8_t>& data) override;

private:
    // One control on one channel of an entity.
    struct Control {
        uint8_t width = 1;  // bytes of CUR
        bool readable = false;
        bool writable = false;
        bool ranged = false;  // answers RANGE
        int64_t value = 0;
        std::vector<Subrange> range;
    };
    struct Entity {
        uint8_t subtype = 0;
        std::vector<uint8_t> descriptor;
        std::map<uint16_t, Control> controls;  // cs << 8 | cn
        std::vector<uint8_t> memory;
        bool hasMemory = false;
        uint32_t plugged = 0;
        std::map<uint16_t, std::vector<Jack>> jacks;  // by output type, 0 for any
        std::vector<uint16_t> types;
        uint16_t currentType = 0;
    };

    void Declare(Entity& entity, uint8_t cs, uint8_t cn, uint32_t pair, uint8_t width, bool ranged);
    void DeclareFromBitmap(Entity& entity, uint32_t bitmap, const std::vector<uint8_t>& selectors, uint8_t width);
    void DeclareVendorControls(uint8_t unitId);
    Control* Find(uint8_t entity, uint8_t cs, uint8_t cn);
    const Control* Find(uint8_t entity, uint8_t cs, uint8_t cn) const;
    void Post(uint8_t attribute, uint8_t entity, uint8_t cs, uint8_t cn);
    bool TerminalRequest(Entity& entity, const ControlSetup& setup, std::vector<uint8_t>& data, bool* handled);
    bool ControlRequest(uint8_t id, Entity& entity, const ControlSetup& setup, std::vector<uint8_t>& data);

    std::map<uint8_t, Entity> m_entities;
    std::deque<Interrupt> m_interrupts;
    std::function<void()> m_sink;
    std::function<void(uint8_t, uint32_t)> m_frequencyListener;
};

}  // namespace sim
