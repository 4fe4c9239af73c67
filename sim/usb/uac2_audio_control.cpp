// A USB Audio Class 2.0 AudioControl interface answered from its descriptors.
#include "usb/uac2_audio_control.h"

#include <algorithm>
#include <bit>

namespace sim {

namespace {

constexpr uint8_t CS_INTERFACE = 0x24;
// Width 6 also marks the cluster and connector controls. ControlRequest refuses SET on them and
// answers a cluster image instead of a value.
constexpr uint8_t CLUSTER_WIDTH = 6;  // bNrChannels, bmChannelConfig, iChannelNames

// Bytes past the end of d read as zero. For example, {0x34, 0x12} read 4 bytes from offset 0 gives
// 0x1234.
uint32_t ReadLe(const std::vector<uint8_t>& d, size_t at, int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes && at + i < d.size(); ++i) {
        v |= static_cast<uint32_t>(d[at + i]) << (8 * i);
    }
    return v;
}

// For example, width 1 turns 0xFF into -1, width 2 turns 0xFF00 into -256, and any other width is
// treated as 32 bits.
int64_t SignExtend(uint32_t raw, uint8_t width)
{
    switch (width) {
    case 1:
        return static_cast<int8_t>(raw);
    case 2:
        return static_cast<int16_t>(raw);
    default:
        return static_cast<int32_t>(raw);
    }
}

// A feature unit's controls: the bytes of each one's parameter and whether it has a range.
uint8_t FeatureWidth(uint8_t cs)
{
    switch (cs) {
    case 2:     // volume
    case 11:    // input gain
    case 12:    // input gain pad
    case 0x82:  // vendor level
        return 2;
    case 8:  // delay
        return 4;
    default:
        return 1;
    }
}

bool FeatureRanged(uint8_t cs)
{
    return cs == 2 || cs == 3 || cs == 4 || cs == 5 || cs == 8 || cs == 11 || cs == 12 || cs == 0x82;
}

std::vector<Uac2AudioControl::Subrange> DefaultRange(uint8_t width)
{
    switch (width) {
    case 1:
        return {{-48, 48, 1}};  // 1/4 dB: -12 to +12 dB
    case 2:
        return {{-25600, 0, 256}};  // 1/256 dB: -100 to 0 dB in 1 dB steps
    default:
        return {{0, 0x7FFF, 1}};
    }
}

bool Holds(const std::vector<Uac2AudioControl::Subrange>& range, int64_t v)
{
    // A value must lie within a subrange and on a resolution step from its minimum; resolution 0
    // allows only the two ends. For example, {44100, 48000, 0} holds 44100 but not 46000, and {0,
    // 100, 10} holds 30 but not 35.
    return std::any_of(range.begin(), range.end(), [v](const auto& s) {
        return v >= s.min && v <= s.max && (s.res == 0 ? (v == s.min || v == s.max) : (v - s.min) % s.res == 0);
    });
}

}  // namespace

Uac2AudioControl::Uac2AudioControl(std::vector<std::vector<uint8_t>> descriptors, uint8_t interfaceNumber)
    : AudioControlRequests(interfaceNumber)
{
    for (auto& d : descriptors) {
        // Unlike UAC1, a descriptor whose bLength differs from its real size is skipped. A later
        // descriptor with the same id replaces the subtype and descriptor but keeps controls
        // already declared.
        if (d.size() < 4 || d[0] != d.size() || d[1] != CS_INTERFACE) {
            continue;
        }
        const uint8_t id = d[3];
        Entity& e = m_entities[id];
        e.subtype = d[2];
        e.descriptor = d;
        const size_t n = d.size();
        switch (e.subtype) {
        case SUBTYPE_CLOCK_SOURCE:
            if (n > 5) {
                // The clock source's bmControls byte 5 holds pair 0 for the frequency and pair 1
                // (bits 2-3) for validity.
                Declare(e, CS_SAM_FREQ, 0, d[5] & 3, 4, true);
                Declare(e, CS_CLOCK_VALID, 0, (d[5] >> 2) & 3, 1, false);
            }
            // Only a declared frequency control gets the single-point 48000 Hz range and value.
            if (Control* f = Find(id, CS_SAM_FREQ, 0)) {
                f->range = {{48000, 48000, 0}};
                f->value = 48000;
            }
            if (Control* v = Find(id, CS_CLOCK_VALID, 0)) {
                v->value = 1;
            }
            break;
        case SUBTYPE_CLOCK_SELECTOR:
        case SUBTYPE_SELECTOR_UNIT:
            // bmControls follows the bNrInPins source ids, at 5 + bNrInPins. For example, 2 inputs
            // put it at byte 7. The selection starts on input 1.
            if (n > 4 && n > 5u + d[4]) {
                Declare(e, 1, 0, d[5 + d[4]] & 3, 1, false);
                if (Control* c = Find(id, 1, 0)) {
                    c->value = 1;
                }
            }
            break;
        case SUBTYPE_CLOCK_MULTIPLIER:
            if (n > 5) {
                // Pairs 0 and 1 of byte 5 declare selectors 1 and 2 with 2-byte values.
                DeclareFromBitmap(e, d[5], {1, 2}, 2);
            }
            break;
        case SUBTYPE_INPUT_TERMINAL:
            if (n > 15) {
                // bmControls is at bytes 14-15. Pair 1 becomes the connector and pair 3 the
                // cluster, both declared at cluster width; zeros in the selector list skip them in
                // the bitmap pass.
                const uint32_t bits = ReadLe(d, 14, 2);
                DeclareFromBitmap(e, bits, {1, 0, 3, 0, 5, 6}, 1);
                Declare(e, TE_CONNECTOR, 0, (bits >> 2) & 3, CLUSTER_WIDTH, false);
                Declare(e, TE_CLUSTER, 0, (bits >> 6) & 3, CLUSTER_WIDTH, false);
            }
            break;
        case SUBTYPE_OUTPUT_TERMINAL:
            if (n > 10) {
                // Pair 1 of bmControls (bytes 9-10) is the connector. The current output type
                // comes from wTerminalType at bytes 4-5 even when the descriptor is too short for
                // bmControls.
                const uint32_t bits = ReadLe(d, 9, 2);
                DeclareFromBitmap(e, bits, {1, 0, 3, 5, 6}, 1);
                Declare(e, TE_CONNECTOR, 0, (bits >> 2) & 3, CLUSTER_WIDTH, false);
            }
            e.currentType = static_cast<uint16_t>(ReadLe(d, 4, 2));
            break;
        case SUBTYPE_FEATURE_UNIT:
            // One 4-byte bmaControls entry per channel starts at byte 5, master as channel 0. (n -
            // 6) / 4 leaves out the trailing string index. For example, bLength 18 gives 3
            // entries, for channels 0-2, each with 15 pairs for selectors 1-15.
            for (size_t entry = 0; n >= 6 && entry < (n - 6) / 4; ++entry) {
                const uint32_t bits = ReadLe(d, 5 + 4 * entry, 4);
                for (uint8_t cs = 1; cs <= 15; ++cs) {
                    Declare(e, cs, static_cast<uint8_t>(entry), (bits >> (2 * (cs - 1))) & 3, FeatureWidth(cs),
                            FeatureRanged(cs));
                }
            }
            break;
        case SUBTYPE_MIXER_UNIT:
            // Cluster, underflow and overflow; the mixer matrix's own controls are not modelled.
            if (n > 4 && n > 6u + d[4]) {
                // bmControls is the byte before the last. Pair 0 becomes the cluster under
                // selector 2, and pairs 1 and 2 become selectors 3 and 4.
                const uint32_t bits = d[n - 2];
                Declare(e, 2, 0, bits & 3, CLUSTER_WIDTH, false);
                DeclareFromBitmap(e, bits, {0, 3, 4}, 1);
            }
            break;
        case SUBTYPE_EXTENSION_UNIT:
            if (n > 6 && n > 13u + d[6]) {
                // bmControls sits at 13 + bNrInPins. Pair 1 becomes the cluster under selector 2,
                // and pairs 0, 2 and 3 become selectors 1, 3 and 4.
                const uint32_t bits = d[13 + d[6]];
                DeclareFromBitmap(e, bits, {1, 0, 3, 4}, 1);
                Declare(e, 2, 0, (bits >> 2) & 3, CLUSTER_WIDTH, false);
            }
            break;
        default:
            break;
        }
    }
}

void Uac2AudioControl::Declare(Entity& entity, uint8_t cs, uint8_t cn, uint32_t pair, uint8_t width, bool ranged)
{
    // A zero pair means the control is absent. No entry is made, so requests to it stall.
    // Redeclaring keeps the value but resets width, flags and range.
    if (pair == 0) {
        return;
    }
    // The key uses the same layout as wValue: cs in the high byte, channel in the low byte.
    Control& c = entity.controls[static_cast<uint16_t>(cs << 8 | cn)];
    c.width = width;
    c.readable = (pair & 1) != 0;
    c.writable = (pair & 2) != 0;
    c.ranged = ranged;
    if (ranged) {
        c.range = DefaultRange(width);
    }
}

void Uac2AudioControl::DeclareFromBitmap(Entity& entity, uint32_t bitmap, const std::vector<uint8_t>& selectors,
                                         uint8_t width)
{
    // Pair i of the bitmap belongs to selectors[i]; 0 marks a pair declared elsewhere.
    for (size_t i = 0; i < selectors.size(); ++i) {
        if (selectors[i] != 0) {
            Declare(entity, selectors[i], 0, (bitmap >> (2 * i)) & 3, width, false);
        }
    }
}

Uac2AudioControl::Control* Uac2AudioControl::Find(uint8_t entity, uint8_t cs, uint8_t cn)
{
    auto e = m_entities.find(entity);
    if (e == m_entities.end()) {
        return nullptr;
    }
    auto c = e->second.controls.find(static_cast<uint16_t>(cs << 8 | cn));
    return c == e->second.controls.end() ? nullptr : &c->second;
}

const Uac2AudioControl::Control* Uac2AudioControl::Find(uint8_t entity, uint8_t cs, uint8_t cn) const
{
    // The const overload reuses the non-const lookup, which changes nothing.
    return const_cast<Uac2AudioControl*>(this)->Find(entity, cs, cn);
}

bool Uac2AudioControl::Readable(uint8_t entity, uint8_t cs, uint8_t cn) const
{
    const Control* c = Find(entity, cs, cn);
    return c != nullptr && c->readable;
}

bool Uac2AudioControl::Writable(uint8_t entity, uint8_t cs, uint8_t cn) const
{
    const Control* c = Find(entity, cs, cn);
    return c != nullptr && c->writable;
}

void Uac2AudioControl::Post(uint8_t attribute, uint8_t entity, uint8_t cs, uint8_t cn)
{
    // bInfo 0: a class-specific message from the interface. With an interrupt endpoint named (ReportOn) the
    // endpoint carries it; otherwise it waits here for TakeInterrupt.
    if (Reporting()) {
        // The message is six bytes: bInfo 0, the attribute, wValue as channel then selector, and
        // wIndex as interface then entity. The sink is called whichever way the message goes.
        Report({0, attribute, cn, cs, m_interface, entity});
    } else {
        m_interrupts.push_back({0, attribute, cn, cs, m_interface, entity});
    }
    if (m_sink) {
        m_sink();
    }
}

bool Uac2AudioControl::TakeInterrupt(Interrupt* message)
{
    // Queued messages come out oldest first.
    if (m_interrupts.empty()) {
        return false;
    }
    *message = m_interrupts.front();
    m_interrupts.pop_front();
    return true;
}

void Uac2AudioControl::SetClockRange(uint8_t clockId, std::vector<Subrange> subranges)
{
    // A clock without a declared frequency control is ignored.
    if (Control* f = Find(clockId, CS_SAM_FREQ, 0)) {
        f->range = std::move(subranges);
    }
}

// A clock without a frequency control reads 0.
uint32_t Uac2AudioControl::Frequency(uint8_t clockId) const { return static_cast<uint32_t>(Current(clockId, CS_SAM_FREQ)); }

void Uac2AudioControl::SetFrequency(uint8_t clockId, uint32_t hertz)
{
    // Unlike a host SET, this skips the range check and posts an interrupt. The listener hears
    // only of a declared control.
    SetCurrent(clockId, CS_SAM_FREQ, 0, hertz);
    if (m_frequencyListener && Find(clockId, CS_SAM_FREQ, 0) != nullptr) {
        m_frequencyListener(clockId, hertz);
    }
}

// Validity is stored as 1 or 0.
void Uac2AudioControl::SetClockValid(uint8_t clockId, bool valid) { SetCurrent(clockId, CS_CLOCK_VALID, 0, valid); }

int64_t Uac2AudioControl::Current(uint8_t entity, uint8_t cs, uint8_t cn) const
{
    const Control* c = Find(entity, cs, cn);
    return c == nullptr ? 0 : c->value;
}

// Only declared controls change, and each change posts a CUR message. Host SETs in ControlRequest
// post none.
void Uac2AudioControl::SetCurrent(uint8_t entity, uint8_t cs, uint8_t cn, int64_t value)
{
    if (Control* c = Find(entity, cs, cn)) {
        c->value = value;
        Post(CUR, entity, cs, cn);
    }
}

void Uac2AudioControl::SetRange(uint8_t entity, uint8_t cs, std::vector<Subrange> subranges)
{
    auto e = m_entities.find(entity);
    if (e == m_entities.end()) {
        return;
    }
    // Each channel's ranged control with this selector takes the new subranges and posts one RANGE
    // message. Current values are not rechecked against the new range.
    for (auto& [key, control] : e->second.controls) {
        if ((key >> 8) == cs && control.ranged) {
            control.range = subranges;
            Post(RANGE, entity, cs, static_cast<uint8_t>(key & 0xFF));
        }
    }
}

void Uac2AudioControl::SetMemory(uint8_t unitId, std::vector<uint8_t> block)
{
    // operator[] creates the entity if needed. An id with no descriptor gets subtype 0, so MEM
    // requests are answered but no vendor controls are declared.
    Entity& e = m_entities[unitId];
    e.memory = std::move(block);
    e.hasMemory = true;
    DeclareVendorControls(unitId);
}

std::vector<uint8_t> Uac2AudioControl::VendorControlBlock(const std::vector<uint32_t>& entries)
{
    // The 16 filler bytes put the length (18 + 4 per entry) at 16-17 and the entries from 18. For
    // example, two entries give 26.
    std::vector<uint8_t> block(16, 0xA5);  // bytes the host does not interpret
    PutLe(block, static_cast<uint32_t>(18 + 4 * entries.size()), 2);
    for (uint32_t e : entries) {
        PutLe(block, e, 4);
    }
    return block;
}

void Uac2AudioControl::DeclareVendorControls(uint8_t unitId)
{
    Entity& e = m_entities[unitId];
    if (e.subtype != SUBTYPE_FEATURE_UNIT || e.memory.size() < 18) {
        return;
    }
    // The declared length is clamped to the block's size. For example, length 26 gives two
    // entries, for channels 0 and 1.
    const size_t length = std::min<size_t>(ReadLe(e.memory, 16, 2), e.memory.size());
    for (size_t entry = 0; length > 18 && entry < (length - 18) / 4; ++entry) {
        const uint32_t bits = ReadLe(e.memory, 18 + 4 * entry, 4);
        for (uint8_t k = 1; k <= 16; ++k) {
            const uint8_t cs = static_cast<uint8_t>(0x80 | k);
            // Each entry's 16 pairs declare vendor selectors 0x81-0x90. Only 0x82 gets 2 bytes and
            // a range; the rest are 1 byte.
            Declare(e, cs, static_cast<uint8_t>(entry), (bits >> (2 * (k - 1))) & 3, FeatureWidth(cs),
                    FeatureRanged(cs));
        }
    }
}

void Uac2AudioControl::SetPlugged(uint8_t terminalId, uint32_t channels)
{
    // The mask is stored even for an id with no descriptor, and a CUR message is posted for the
    // connector.
    m_entities[terminalId].plugged = channels;
    Post(CUR, terminalId, TE_CONNECTOR, 0);
}

void Uac2AudioControl::SetJacks(uint8_t terminalId, std::vector<Jack> jacks, uint16_t outputType)
{
    m_entities[terminalId].jacks[outputType] = std::move(jacks);
}

void Uac2AudioControl::SetOutputTypes(uint8_t terminalId, std::vector<uint16_t> types)
{
    m_entities[terminalId].types = std::move(types);
}

uint16_t Uac2AudioControl::CurrentOutputType(uint8_t terminalId) const
{
    auto e = m_entities.find(terminalId);
    return e == m_entities.end() ? 0 : e->second.currentType;
}

void Uac2AudioControl::SetCurrentOutputType(uint8_t terminalId, uint16_t type)
{
    // The type is not checked against the list, unlike a host SET, and a CUR message is posted.
    m_entities[terminalId].currentType = type;
    Post(CUR, terminalId, TE_OUTPUT_TYPE, 0);
}

bool Uac2AudioControl::Answer(const ControlSetup& setup, std::vector<uint8_t>& data)
{
    // Only class requests are answered.
    if (!ForThisInterface(setup) || setup.Type() != 1) {
        return false;
    }
    const uint8_t id = setup.wIndex >> 8;
    auto found = m_entities.find(id);
    if (found == m_entities.end()) {
        return false;
    }
    Entity& entity = found->second;
    // MEM is served for any entity that was given memory, whatever its subtype. An offset at or
    // past the end stalls.
    if (setup.bRequest == MEM) {
        if (!setup.In() || !entity.hasMemory || setup.wValue >= entity.memory.size()) {
            return false;
        }
        ReplyWithin(data, std::vector<uint8_t>(entity.memory.begin() + setup.wValue, entity.memory.end()));
        return true;
    }
    // Terminals try their own requests first. When TerminalRequest leaves handled false, the
    // request falls through to the generic control path.
    if (entity.subtype == SUBTYPE_INPUT_TERMINAL || entity.subtype == SUBTYPE_OUTPUT_TERMINAL) {
        bool handled = false;
        const bool answered = TerminalRequest(entity, setup, data, &handled);
        if (handled) {
            return answered;
        }
    }
    return ControlRequest(id, entity, setup, data);
}

bool Uac2AudioControl::TerminalRequest(Entity& entity, const ControlSetup& setup, std::vector<uint8_t>& data,
                                       bool* handled)
{
    const uint8_t cs = setup.wValue >> 8;
    const uint8_t cn = setup.wValue & 0xFF;
    const uint8_t id = setup.wIndex >> 8;
    std::vector<uint8_t> answer;
    *handled = true;
    if (cs == TE_OUTPUT_TYPE && cn == 0) {
        // Answered only by a terminal that has output types to switch between.
        if (entity.types.empty()) {
            // Output-type requests stall when no types were set.
            return false;
        }
        if (setup.bRequest == RANGE && setup.In()) {
            // A RANGE answer is a 2-byte count, then per type its value and four zero bytes. For
            // example, {0x0301} gives 01 00 01 03 00 00 00 00.
            PutLe(answer, static_cast<uint32_t>(entity.types.size()), 2);
            for (uint16_t t : entity.types) {
                PutLe(answer, t, 2);
                PutLe(answer, 0, 4);
            }
        } else if (setup.bRequest == CUR && setup.In()) {
            PutLe(answer, entity.currentType, 2);
        } else if (setup.bRequest == CUR && data.size() >= 2) {
            // An OUT CUR needs at least two bytes and a listed type. The selection posts no
            // message.
            const uint16_t type = static_cast<uint16_t>(data[0] | data[1] << 8);
            if (std::find(entity.types.begin(), entity.types.end(), type) == entity.types.end()) {
                return false;
            }
            entity.currentType = type;
            return true;
        } else {
            return false;
        }
        ReplyWithin(data, answer);
        return true;
    }
    // Only a CUR IN on a readable connector is answered here. Everything else goes to
    // ControlRequest.
    if (cs != TE_CONNECTOR || setup.bRequest != CUR || !setup.In() || !Readable(id, TE_CONNECTOR, 0)) {
        *handled = false;
        return false;
    }
    if (cn == JACK_TABLE_CHANNEL) {
        auto it = entity.jacks.find(entity.currentType);
        if (it == entity.jacks.end()) {
            it = entity.jacks.find(0);
        }
        if (it == entity.jacks.end()) {
            // Unlike UAC1, having no table for the current type or for type 0 stalls instead of
            // answering an empty table.
            return false;
        }
        answer.push_back(static_cast<uint8_t>(it->second.size()));
        for (const Jack& j : it->second) {
            PutLe(answer, j.channelMapping, 4);
            PutLe(answer, j.word, 4);
        }
    } else if (cn == 0) {
        // The answer is the number of plugged channels, the 32-bit mask and a trailing zero. For
        // example, mask 0b101 gives 02 05 00 00 00 00.
        answer.push_back(static_cast<uint8_t>(std::popcount(entity.plugged)));
        PutLe(answer, entity.plugged, 4);
        answer.push_back(0);
    } else {
        return false;
    }
    ReplyWithin(data, answer);
    return true;
}

bool Uac2AudioControl::ControlRequest(uint8_t id, Entity& entity, const ControlSetup& setup, std::vector<uint8_t>& data)
{
    const uint8_t cs = setup.wValue >> 8;
    const uint8_t cn = setup.wValue & 0xFF;
    Control* c = Find(id, cs, cn);
    // A selector and channel that were never declared stall.
    if (c == nullptr) {
        return false;
    }
    std::vector<uint8_t> answer;
    if (setup.bRequest == RANGE) {
        if (!setup.In() || !c->ranged) {
            return false;
        }
        // The answer is a 2-byte subrange count, then min, max and res of each subrange in the
        // control's width.
        PutLe(answer, static_cast<uint32_t>(c->range.size()), 2);
        for (const Subrange& s : c->range) {
            PutLe(answer, static_cast<uint32_t>(s.min), c->width);
            PutLe(answer, static_cast<uint32_t>(s.max), c->width);
            PutLe(answer, static_cast<uint32_t>(s.res), c->width);
        }
        ReplyWithin(data, answer);
        return true;
    }
    if (setup.bRequest != CUR) {
        return false;
    }
    if (!setup.In()) {
        // SET is refused for read-only controls, for cluster-width controls, and when fewer bytes
        // than the width arrive.
        if (!c->writable || c->width == CLUSTER_WIDTH || data.size() < c->width) {
            return false;
        }
        // The value is read little-endian at the control's width and sign-extended. For example, a
        // volume of 00 FF becomes 0xFF00, which is -256.
        const int64_t value = SignExtend(ReadLe(data, 0, c->width), c->width);
        // A clock takes only a frequency its range holds.
        if (entity.subtype == SUBTYPE_CLOCK_SOURCE && cs == CS_SAM_FREQ &&
            !Holds(c->range, static_cast<uint32_t>(value))) {
            // A frequency outside the clock's range stalls. With the default 48000-only range,
            // 44100 is refused.
            return false;
        }
        // A selector takes only one of its inputs.
        const bool selector = entity.subtype == SUBTYPE_SELECTOR_UNIT || entity.subtype == SUBTYPE_CLOCK_SELECTOR;
        // Selector values run from 1 to bNrInPins at byte 4. For example, with 3 inputs, 0 and 4
        // stall.
        if (selector && cs == 1 && (value < 1 || value > entity.descriptor[4])) {
            return false;
        }
        c->value = value;
        // The listener hears of host SETs of a clock's frequency, but no interrupt message is
        // posted.
        if (entity.subtype == SUBTYPE_CLOCK_SOURCE && cs == CS_SAM_FREQ && m_frequencyListener) {
            m_frequencyListener(id, static_cast<uint32_t>(value));
        }
        return true;
    }
    if (!c->readable) {
        return false;
    }
    if (c->width == CLUSTER_WIDTH) {
        // The cluster an input terminal's descriptor describes (bNrChannels at 8).
        const auto& d = entity.descriptor;
        // Only an input terminal's descriptor supplies the six cluster bytes from offset 8. Any
        // other entity answers six zeros.
        const bool described = entity.subtype == SUBTYPE_INPUT_TERMINAL && d.size() > 13;
        answer = described ? std::vector<uint8_t>(d.begin() + 8, d.begin() + 14) : std::vector<uint8_t>(6, 0);
    } else {
        // Other values are answered in the control's width, so a negative value goes out in two's
        // complement.
        PutLe(answer, static_cast<uint32_t>(c->value), c->width);
    }
    ReplyWithin(data, answer);
    return true;
}

}  // namespace sim
