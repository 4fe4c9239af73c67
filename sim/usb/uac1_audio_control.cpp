// A USB Audio Class 1.0 AudioControl interface answered from its descriptors.
#include "usb/uac1_audio_control.h"

#include <algorithm>

namespace sim {

Uac1AudioControl::Uac1AudioControl(std::vector<std::vector<uint8_t>> descriptors, uint8_t interfaceNumber)
    : AudioControlRequests(interfaceNumber), m_descriptors(std::move(descriptors))
{
    // Descriptors shorter than 4 bytes or not of type 0x24 (class-specific interface) are skipped.
    // Every entity id records its subtype, so a later descriptor with the same id replaces the
    // subtype.
    for (const auto& d : m_descriptors) {
        if (d.size() < 4 || d[1] != 0x24) {
            continue;
        }
        const uint8_t subtype = d[2];
        const uint8_t id = d[3];
        m_subtypes[id] = subtype;
        switch (subtype) {
        case SUBTYPE_FEATURE_UNIT:
            m_features[id] = std::make_unique<FeatureUnitControls>(d);
            break;
        case SUBTYPE_SELECTOR_UNIT:
            m_selectors[id] = std::make_unique<SelectorUnitControls>(d);
            break;
        case SUBTYPE_INPUT_TERMINAL:
        case SUBTYPE_OUTPUT_TERMINAL: {
            Terminal& t = m_terminals[id];
            t.subtype = subtype;
            // The starting output type is wTerminalType at bytes 4-5. For example, 0x01 0x03 gives
            // 0x0301, and a descriptor of 5 bytes or fewer gives 0.
            t.current = d.size() > 5 ? static_cast<uint16_t>(d[4] | d[5] << 8) : 0;
            break;
        }
        default:
            break;
        }
    }
}

FeatureUnitControls* Uac1AudioControl::Feature(uint8_t unitId)
{
    auto it = m_features.find(unitId);
    return it == m_features.end() ? nullptr : it->second.get();
}

void Uac1AudioControl::SetMemory(uint8_t unitId, std::vector<uint8_t> block) { m_memory[unitId] = std::move(block); }

std::vector<uint8_t> Uac1AudioControl::VendorControlMap(uint8_t entrySize, const std::vector<uint16_t>& entries)
{
    // PutLe appends here, so the 16 filler bytes put the length at 16-17, the entry size at 18 and
    // the entries from 19, matching the layout VendorMapHas reads.
    std::vector<uint8_t> block(16, 0xA5);  // bytes the host does not interpret
    // For example, entry size 2 with three entries gives 19 + 6 = 25, which is the block's final
    // size.
    const size_t length = 19 + entries.size() * entrySize;
    PutLe(block, static_cast<uint16_t>(length), 2);
    block.push_back(entrySize);
    for (uint16_t e : entries) {
        for (uint8_t i = 0; i < entrySize; ++i) {
            // Only the low two bytes of an entry carry its bits, and wider entries are padded with
            // zeros. For example, entry 0x0005 with size 4 becomes 05 00 00 00.
            block.push_back(i < 2 ? static_cast<uint8_t>(e >> (8 * i)) : 0);
        }
    }
    return block;
}

uint8_t Uac1AudioControl::VendorCurrent(uint8_t unitId, uint8_t cs, uint8_t cn) const
{
    // The key packs cs into the high byte and cn into the low byte. A control never set reads 0.
    auto it = m_vendorCurrent.find({unitId, static_cast<uint16_t>(cs << 8 | cn)});
    return it == m_vendorCurrent.end() ? 0 : it->second;
}

void Uac1AudioControl::SetVendorCurrent(uint8_t unitId, uint8_t cs, uint8_t cn, uint8_t value)
{
    m_vendorCurrent[{unitId, static_cast<uint16_t>(cs << 8 | cn)}] = value;
}

uint8_t Uac1AudioControl::SelectorInput(uint8_t unitId) const
{
    auto it = m_selectors.find(unitId);
    // An id that is not a selector unit reads 0.
    return it == m_selectors.end() ? 0 : it->second->Current();
}

void Uac1AudioControl::SetSelectorInput(uint8_t unitId, uint8_t input)
{
    auto it = m_selectors.find(unitId);
    if (it != m_selectors.end()) {
        // An id that is not a selector unit is ignored.
        it->second->SetCurrent(input);
    }
}

void Uac1AudioControl::SetJacks(uint8_t terminalId, std::vector<Jack> jacks, uint16_t outputType)
{
    // operator[] creates a record for an unknown id. Such a terminal is not in m_subtypes, so
    // Answer never routes requests to it.
    m_terminals[terminalId].jacks[outputType] = std::move(jacks);
}

void Uac1AudioControl::SetPresence(uint8_t terminalId, uint32_t mask)
{
    m_terminals[terminalId].presence = mask;
    // Status type 0 with the terminal as originator is posted after every change, even when the
    // mask is unchanged.
    PostStatus(0x00, terminalId);
}

void Uac1AudioControl::ChangeFeature(uint8_t unitId, uint8_t cs, uint8_t cn, int32_t value)
{
    if (FeatureUnitControls* unit = Feature(unitId)) {
        unit->SetCurrent(cs, cn, value);
        // Nothing is posted when no feature unit has this id.
        PostStatus(0x00, unitId);
    }
}

void Uac1AudioControl::SetOutputTypes(uint8_t terminalId, std::vector<uint16_t> types)
{
    m_terminals[terminalId].types = std::move(types);
}

uint16_t Uac1AudioControl::CurrentOutputType(uint8_t terminalId) const
{
    auto it = m_terminals.find(terminalId);
    return it == m_terminals.end() ? 0 : it->second.current;
}

void Uac1AudioControl::SetCurrentOutputType(uint8_t terminalId, uint16_t type)
{
    // Unlike a host selection in TerminalRequest, this does not check the type against the listed
    // types, and it always posts a status word.
    m_terminals[terminalId].current = type;
    PostStatus(0x00, terminalId);
}

bool Uac1AudioControl::Answer(const ControlSetup& setup, std::vector<uint8_t>& data)
{
    // Only requests to this AudioControl interface are ours.
    if (!ForThisInterface(setup)) {
        return false;
    }
    // The entity id is the high byte of wIndex.
    const uint8_t id = setup.wIndex >> 8;
    auto subtype = m_subtypes.find(id);
    if (subtype == m_subtypes.end()) {
        return false;
    }
    switch (subtype->second) {
    case SUBTYPE_FEATURE_UNIT:
        return FeatureRequest(id, setup, data);
    case SUBTYPE_SELECTOR_UNIT:
        // The selector's status is mapped to true or false. Its own checks decide stalls, such as
        // an input outside 1 to its input count.
        return USBD_SUCCESS(m_selectors[id]->HandleControl(setup, data));
    case SUBTYPE_INPUT_TERMINAL:
    case SUBTYPE_OUTPUT_TERMINAL:
        // Terminals answer only type-2 (vendor) requests. Class requests to them return false.
        return setup.Type() == 2 && TerminalRequest(m_terminals[id], setup, data);
    default:
        return false;
    }
}

bool Uac1AudioControl::VendorMapHas(uint8_t unitId, uint8_t cs, uint8_t cn) const
{
    auto it = m_memory.find(unitId);
    // The map is read only when the block reaches byte 18 and declares 2-byte entries. Other entry
    // sizes announce no vendor controls here.
    if (it == m_memory.end() || it->second.size() < 19 || it->second[18] != 2) {
        return false;
    }
    const auto& block = it->second;
    // The entry for channel cn starts at 19 + 2·cn. For example, cn 1 reads bytes 21-22.
    const size_t at = 19 + 2 * static_cast<size_t>(cn);
    if (at + 1 >= block.size()) {
        return false;
    }
    const uint16_t entry = static_cast<uint16_t>(block[at] | block[at + 1] << 8);
    const uint8_t k = cs & 0x7F;
    // The low 7 bits of cs give k, which picks bit k - 1 of the entry. For example, cs 0x83 gives
    // k = 3, and entry 0x0004 has bit 2 set, so the control exists.
    return k >= 1 && k <= 16 && ((entry >> (k - 1)) & 1);
}

bool Uac1AudioControl::FeatureRequest(uint8_t unitId, const ControlSetup& setup, std::vector<uint8_t>& data)
{
    const uint8_t cs = setup.wValue >> 8;
    const uint8_t cn = setup.wValue & 0xFF;
    if (setup.Type() == 2) {
        // The vendor on/off controls of the map: one byte each.
        if ((cs & 0x80) == 0 || !VendorMapHas(unitId, cs, cn) || data.empty()) {
            return false;
        }
        if (setup.bRequest == SET_CUR && !setup.In()) {
            SetVendorCurrent(unitId, cs, cn, data[0]);
            return true;
        }
        if (setup.bRequest == GET_CUR && setup.In()) {
            // The answer is one byte, the stored value or 0 if it was never set.
            ReplyWithin(data, {VendorCurrent(unitId, cs, cn)});
            return true;
        }
        return false;
    }
    // Apart from vendor controls, a feature unit answers only type-1 (class) requests.
    if (setup.Type() != 1) {
        return false;
    }
    if (setup.bRequest == GET_MEM) {
        auto it = m_memory.find(unitId);
        // wValue is a byte offset into the block, and an offset at or past its end stalls. For
        // example, wValue 19 into a 25-byte block answers the last 6 bytes.
        if (!setup.In() || it == m_memory.end() || setup.wValue >= it->second.size()) {
            return false;
        }
        ReplyWithin(data, std::vector<uint8_t>(it->second.begin() + setup.wValue, it->second.end()));
        return true;
    }
    // The direction must match bRequest's high bit: 0x81 and the other GETs come in, and 0x01 SET
    // goes out.
    if (setup.In() != ((setup.bRequest & 0x80) != 0)) {
        return false;
    }
    // This is never null here. Answer routes only ids whose recorded subtype is a feature unit,
    // and the constructor built a FeatureUnitControls for each such id.
    FeatureUnitControls* unit = Feature(unitId);
    if (!unit->HandleClassRequest(setup.bRequest, setup.wValue, setup.wIndex, data.data(),
                                  static_cast<uint16_t>(std::min<size_t>(data.size(), 0xFFFF)))) {
        return false;
    }
    if (setup.In()) {
        // An IN answer is cut to the control's parameter width, so a wider host buffer gets no
        // extra bytes.
        data.resize(std::min<size_t>(data.size(), FeatureUnitControls::Width(cs)));
    }
    return true;
}

bool Uac1AudioControl::TerminalRequest(Terminal& terminal, const ControlSetup& setup, std::vector<uint8_t>& data)
{
    if (setup.bRequest == VENDOR_TYPE_LIST) {
        // The list is answered only IN, with wValue OUTPUT_TYPE, and only when output types were
        // set.
        if (!setup.In() || setup.wValue != OUTPUT_TYPE || terminal.types.empty()) {
            return false;
        }
        std::vector<uint8_t> list;
        // The list is a 2-byte count, then per type its value and four zero bytes. For example,
        // {0x0301, 0x0302} gives 02 00 01 03 00 00 00 00 02 03 00 00 00 00.
        PutLe(list, static_cast<uint16_t>(terminal.types.size()), 2);
        for (uint16_t t : terminal.types) {
            PutLe(list, t, 2);
            PutLe(list, 0, 2);
            PutLe(list, 0, 2);
        }
        ReplyWithin(data, list);
        return true;
    }
    // Every other terminal request, including the OUT that selects a type, uses bRequest 0x81.
    if (setup.bRequest != GET_CUR) {
        return false;
    }
    if (!setup.In()) {
        // Selecting one of the listed output types.
        if (setup.wValue != OUTPUT_TYPE || data.size() < 2) {
            // An OUT needs wValue OUTPUT_TYPE and two bytes. The type must be one of the listed
            // ones, and no status word is posted.
            return false;
        }
        const uint16_t type = static_cast<uint16_t>(data[0] | data[1] << 8);
        if (std::find(terminal.types.begin(), terminal.types.end(), type) == terminal.types.end()) {
            return false;
        }
        terminal.current = type;
        return true;
    }
    std::vector<uint8_t> answer;
    switch (setup.wValue) {
    case JACK_TABLE: {
        // The table for the current output type is used first, then the one stored under type 0.
        // If neither exists, the answer is an empty table (count byte 0).
        auto it = terminal.jacks.find(terminal.current);
        if (it == terminal.jacks.end()) {
            it = terminal.jacks.find(0);
        }
        const std::vector<Jack> none;
        const auto& jacks = it == terminal.jacks.end() ? none : it->second;
        answer.push_back(static_cast<uint8_t>(jacks.size()));
        for (const Jack& j : jacks) {
            PutLe(answer, j.channelMapping, 4);
            PutLe(answer, j.word, 4);
        }
        break;
    }
    case JACK_PRESENCE:
        // Presence is six bytes: a zero, the 32-bit mask little-endian, and a zero.
        answer.push_back(0);
        PutLe(answer, terminal.presence, 4);
        answer.push_back(0);
        break;
    case OUTPUT_TYPE:
        PutLe(answer, terminal.current, 2);
        break;
    default:
        return false;
    }
    ReplyWithin(data, answer);
    return true;
}

}  // namespace sim
