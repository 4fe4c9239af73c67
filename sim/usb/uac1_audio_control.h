// The AudioControl side of a USB Audio Class 1.0 device: every unit and terminal of its class-specific
// descriptors answers the requests a host sends it. Feature units answer GET_CUR/MIN/MAX/RES and SET_CUR per
// control selector and channel (FeatureUnitControls), GET_MEM from a memory block that holds the vendor control
// map, and the vendor on/off controls that map announces; selector units GET_CUR and SET_CUR of the current input;
// terminals the vendor requests for their jack table, jack presence, list of output types and current type.
// Every request is logged with its setup fields and its bytes; any request can be made to stall or to answer short
// (AudioControlRequests).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "usb/audio_control_requests.h"
#include "usb/feature_unit_controls.h"
#include "usb/selector_unit_controls.h"
#include "usb/usb_device.h"

namespace sim {

class Uac1AudioControl : public AudioControlRequests {
public:
    enum : uint8_t {
        SUBTYPE_INPUT_TERMINAL = 2,
        SUBTYPE_OUTPUT_TERMINAL = 3,
        SUBTYPE_MIXER_UNIT = 4,
        SUBTYPE_SELECTOR_UNIT = 5,
        SUBTYPE_FEATURE_UNIT = 6,
    };
    enum : uint8_t { SET_CUR = 0x01, GET_CUR = 0x81, GET_MEM = 0x85, VENDOR_TYPE_LIST = 0x86 };
    // wValue of the terminals' vendor requests (all with bRequest 0x81 but the type list).
    enum : uint16_t { JACK_TABLE = 0x02FF, JACK_PRESENCE = 0x0200, OUTPUT_TYPE = 0x0800 };

    // One jack of a terminal's table: the channel mapping and the word with colour, connection and locations.
    struct Jack {
        uint32_t channelMapping = 0;
        uint32_t word = 0;
    };

    // descriptors: the class-specific AudioControl descriptors of the interface, each whole (bLength first).
    Uac1AudioControl(std::vector<std::vector<uint8_t>> descriptors, uint8_t interfaceNumber = 0);

    // The feature unit of this id, or nullptr.
    FeatureUnitControls* Feature(uint8_t unitId);

    // A feature unit's memory space, whose GET_MEM answers start at wValue; 16-17 the block's length, 18 the
    // entry size, from 19 one entry per channel (master first) with bit k - 1 for vendor control 0x80 | k.
    void SetMemory(uint8_t unitId, std::vector<uint8_t> block);
    static std::vector<uint8_t> VendorControlMap(uint8_t entrySize, const std::vector<uint16_t>& entries);
    uint8_t VendorCurrent(uint8_t unitId, uint8_t cs, uint8_t cn) const;
    void SetVendorCurrent(uint8_t unitId, uint8_t cs, uint8_t cn, uint8_t value);

    uint8_t SelectorInput(uint8_t unitId) const;
    void SetSelectorInput(uint8_t unitId, uint8_t input);

    // The device's own changes, each followed by a status word (bStatusType, bOriginator) on the interrupt
    // endpoint once ReportOn named one: a knob turned or a button pressed on a feature unit, a jack plugged or
    // pulled (SetPresence), the output type switched on the device (SetCurrentOutputType).
    void ChangeFeature(uint8_t unitId, uint8_t cs, uint8_t cn, int32_t value);
    // Any status word; originator type 0 is the AudioControl interface, 1 a streaming interface, 2 an endpoint.
    void PostStatus(uint8_t statusType, uint8_t originator) { Report({statusType, originator}); }

    // The jacks a terminal reports while the given output type is current (0: whatever type is current).
    void SetJacks(uint8_t terminalId, std::vector<Jack> jacks, uint16_t outputType = 0);
    void SetPresence(uint8_t terminalId, uint32_t mask);
    // The output types a terminal lists (answered as 6-byte entries after a 16-bit count); none: the list
    // request stalls.
    void SetOutputTypes(uint8_t terminalId, std::vector<uint16_t> types);
    uint16_t CurrentOutputType(uint8_t terminalId) const;
    void SetCurrentOutputType(uint8_t terminalId, uint16_t type);

protected:
    bool Answer(const ControlSetup& setup, std::vector<uint8_t>& data) override;

private:
    struct Terminal {
        uint8_t subtype = 0;
        std::map<uint16_t, std::vector<Jack>> jacks;  // by output type, 0 for any
        uint32_t presence = 0;
        std::vector<uint16_t> types;
        uint16_t current = 0;
    };

    bool FeatureRequest(uint8_t unitId, const ControlSetup& setup, std::vector<uint8_t>& data);
    bool TerminalRequest(Terminal& terminal, const ControlSetup& setup, std::vector<uint8_t>& data);
    bool VendorMapHas(uint8_t unitId, uint8_t cs, uint8_t cn) const;

    std::vector<std::vector<uint8_t>> m_descriptors;
    std::map<uint8_t, uint8_t> m_subtypes;  // entity id to subtype
    std::map<uint8_t, std::unique_ptr<FeatureUnitControls>> m_features;
    std::map<uint8_t, std::vector<uint8_t>> m_memory;
    std::map<std::pair<uint8_t, uint16_t>, uint8_t> m_vendorCurrent;  // (unit, cs << 8 | cn)
    std::map<uint8_t, std::unique_ptr<SelectorUnitControls>> m_selectors;
    std::map<uint8_t, Terminal> m_terminals;
};

}  // namespace sim
