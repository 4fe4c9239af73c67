// The USB Audio Class 2.0 clock source entity.
#include "function/uac2/uac2_clock_entity.h"

#include "function/clock_node.h"
#include "function/entity_node_builder.h"
#include "function/uac2/uac2_range.h"
#include "function/uac_entity_request.h"

namespace {

constexpr UCHAR SUBTYPE_CLOCK_SOURCE = 0x0A;
constexpr USHORT CS_SAM_FREQ = 0x0100;
constexpr USHORT CS_CLOCK_VALID = 0x0200;
// Fields of the sampling-frequency range: 32-bit MIN, MAX and RES.
constexpr ULONG FREQUENCY_WIDTH = 4;
constexpr ULONG FIELD_MIN = 0;
constexpr ULONG FIELD_MAX = 1;
constexpr ULONG FIELD_RES = 2;

// The rates offered from a continuous subrange: those of this list that it holds, or its bounds when it holds none.
constexpr ULONG g_CommonRates[] = {
    8000,  11025, 12000, 16000,  22050,  24000,  32000,  44100,  48000,
    64000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000,
};

// A rate is held when it lies in [min, max] and on the grid that starts at min with step res; res
// 0 means every rate in between. Example: min 44100, max 48000, res 3900 holds 44100 and 48000
// (48000 - 44100 = 3900) but not 8000. If min > max, no rate is held.
BOOLEAN HoldsRate(ULONG min, ULONG max, ULONG res, ULONG rate)
{
    return rate >= min && rate <= max && (res == 0 || (rate - min) % res == 0);
}

// Keeps rates free of repeats, so *count never exceeds room. A rate that arrives once the list is
// full is dropped without any error.
void AddRate(ULONG rate, ULONG* count, ULONG* rates, ULONG room)
{
    for (ULONG i = 0; i < *count; ++i) {
        if (rates[i] == rate) {
            return;
        }
    }
    if (*count < room) {
        rates[(*count)++] = rate;
    }
}

}  // namespace

// Example: subranges {44100, 44100, 0} and {8000, 48000, 0}. The first gives 44100. The second
// adds the eight other common rates from 8000 to 48000, skipping the repeated 44100, for a count
// of 9.
ULONG OfferedSampleRates(const UCHAR* block, ULONG subranges, ULONG* rates, ULONG room)
{
    ULONG count = 0;
    for (ULONG i = 0; i < subranges; ++i) {
        const ULONG min = RangeField(block, FREQUENCY_WIDTH, i, FIELD_MIN);
        const ULONG max = RangeField(block, FREQUENCY_WIDTH, i, FIELD_MAX);
        const ULONG res = RangeField(block, FREQUENCY_WIDTH, i, FIELD_RES);
        // A single-rate subrange is offered as it stands. A single rate of 0 Hz is skipped.
        if (min == max) {
            if (min != 0) {
                AddRate(min, &count, rates, room);
            }
            continue;
        }
        // Tells whether the continuous subrange held any common rate. If none, its bounds are
        // offered instead.
        BOOLEAN held = FALSE;
        for (ULONG rate : g_CommonRates) {
            if (HoldsRate(min, max, res, rate)) {
                AddRate(rate, &count, rates, room);
                held = TRUE;
            }
        }
        // A range between two common rates: the device runs at its bounds, lower first.
        const ULONG bounds[2] = {min < max ? min : max, min < max ? max : min};
        // Runs only when no common rate was held. Example: 50000..60000 gives 50000, then 60000. A
        // bound of 0 is never added.
        for (ULONG i = 0; i < 2 && !held; ++i) {
            if (bounds[i] != 0) {
                AddRate(bounds[i], &count, rates, room);
            }
        }
    }
    return count;
}

CUac2ClockEntity::CUac2ClockEntity(PUNKNOWN outer, ULONG id) : CUacEntity(outer, id) {}

NTSTATUS CUac2ClockEntity::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    return AnswerInterface(this, static_cast<IClockNode*>(this), IID_IClockNode, riid, ppvObject,
                           CUacEntity::NonDelegatingQueryInterface(riid, ppvObject));
}

NTSTATUS CUac2ClockEntity::GetSampleRateCount(ULONG* count)
{
    if (count == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Room for the count and one subrange of 4-byte fields (2 + 12 = 14 bytes). Only the count is
    // used.
    UCHAR head[RangeBlockBytes(FREQUENCY_WIDTH, 1)];
    // m_pDescriptor[3] is the entity's id (BuildNodes copies it into m_Id); every request here
    // addresses the clock by it.
    NTSTATUS status =
        SendEntityRequest(m_pHal, m_pDescriptor[3], ENTITY_REQUEST_READ, UAC2_RANGE, CS_SAM_FREQ, head, sizeof(head));
    if (NT_SUCCESS(status)) {
        *count = RangeCount(head);
    }
    return status;
}

NTSTATUS CUac2ClockEntity::GetSampleRates(ULONG* count, ULONG* rates)
{
    if (count == nullptr || rates == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG subranges = 0;
    NTSTATUS status = GetSampleRateCount(&subranges);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // *count is clamped to the device's subrange count. Example: room 4 and 2 subranges leaves
    // *count at 2, and only 2 are read.
    if (*count > subranges) {
        *count = subranges;
    }
    // The second read asks for no more subranges than there is room for.
    UCHAR* block = nullptr;
    status = ReadRangeBlock(m_pHal, m_pDescriptor[3], CS_SAM_FREQ, FREQUENCY_WIDTH, *count, &block);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The loop goes on past a subrange that is not a single rate, so later single rates are still
    // written at their own index. The positions of the others are left unwritten.
    for (ULONG i = 0; i < *count; ++i) {
        const ULONG min = RangeField(block, FREQUENCY_WIDTH, i, FIELD_MIN);
        if (min == RangeField(block, FREQUENCY_WIDTH, i, FIELD_MAX) &&
            RangeField(block, FREQUENCY_WIDTH, i, FIELD_RES) == 0) {
            rates[i] = min;
        } else {
            status = STATUS_INVALID_PARAMETER;
        }
    }
    ExFreePool(block);
    return status;
}

NTSTATUS CUac2ClockEntity::GetOfferedRates(ULONG* count, ULONG* rates, ULONG room)
{
    *count = 0;
    ULONG subranges = 0;
    NTSTATUS status = GetSampleRateCount(&subranges);
    UCHAR* block = nullptr;
    if (NT_SUCCESS(status)) {
        // All subranges are read, whatever room is. room bounds only the rates written out.
        status = ReadRangeBlock(m_pHal, m_pDescriptor[3], CS_SAM_FREQ, FREQUENCY_WIDTH, subranges, &block);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *count = OfferedSampleRates(block, subranges, rates, room);
    // True only when no rate came out of a non-empty range and every subrange's MAX is 0. Example:
    // one subrange {0, 0, 0} gives success with *count 0. No subranges at all gives
    // STATUS_UNSUCCESSFUL.
    BOOLEAN only0Hz = *count == 0 && subranges != 0;
    for (ULONG i = 0; i < subranges && only0Hz; ++i) {
        only0Hz = RangeField(block, FREQUENCY_WIDTH, i, FIELD_MAX) == 0;
    }
    ExFreePool(block);
    if (only0Hz) {
        // Nothing to play at, but no reason to stop the device: the settings it clocks offer nothing.
        DbgPrint("clock %u has no sampling rate but 0 Hz: the settings it clocks are left out\n", m_pDescriptor[3]);
        return STATUS_SUCCESS;
    }
    return *count != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CUac2ClockEntity::SetSampleRate(ULONG hertz)
{
    // The 4-byte CUR value is little-endian. Example: 48000 = 0xBB80 goes out as 80 BB 00 00.
    UCHAR block[4] = {static_cast<UCHAR>(hertz), static_cast<UCHAR>(hertz >> 8), static_cast<UCHAR>(hertz >> 16),
                      static_cast<UCHAR>(hertz >> 24)};
    // A flags value of 0 makes this a write, where the readers pass ENTITY_REQUEST_READ.
    return SendEntityRequest(m_pHal, m_pDescriptor[3], 0, UAC2_CUR, CS_SAM_FREQ, block, sizeof(block));
}

NTSTATUS CUac2ClockEntity::GetSampleRate(ULONG* hertz)
{
    if (hertz == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR block[4];
    NTSTATUS status =
        SendEntityRequest(m_pHal, m_pDescriptor[3], ENTITY_REQUEST_READ, UAC2_CUR, CS_SAM_FREQ, block, sizeof(block));
    if (NT_SUCCESS(status)) {
        *hertz = block[0] | block[1] << 8 | block[2] << 16 | static_cast<ULONG>(block[3]) << 24;
    }
    return status;
}

NTSTATUS CUac2ClockEntity::GetClockValid(BYTE* valid)
{
    if (valid == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // CLOCK_VALID's CUR is one byte, and it is passed on as the device gives it.
    UCHAR block[1];
    NTSTATUS status = SendEntityRequest(m_pHal, m_pDescriptor[3], ENTITY_REQUEST_READ, UAC2_CUR, CS_CLOCK_VALID,
                                        block, sizeof(block));
    if (NT_SUCCESS(status)) {
        *valid = block[0];
    }
    return status;
}

NTSTATUS CUac2ClockEntity::Init(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal)
{
    // A minimum length of 4 makes the descriptor reach byte 3, the id that every request and
    // BuildNodes read.
    return InitEntityFromDescriptor(this, descriptor, device, hal, SUBTYPE_CLOCK_SOURCE, 4);
}

NTSTATUS CUac2ClockEntity::BuildNodes(IAudioHal* hal)
{
    // Needs a successful Init, since the descriptor is read without a null check.
    m_Id = m_pDescriptor[3];
    m_Kind = SUBTYPE_CLOCK_SOURCE;
    NTSTATUS status = SetSources(0, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return BuildSingleNode<CClockNode>(hal, this, UAC2_ENTITY_TAG, [&](CClockNode* node) {
        ITopoNode* entity = static_cast<ITopoNode*>(this);
        NTSTATUS init = node->Init(entity);
        // Any result other than STATUS_INVALID_PARAMETER, success or failure, is returned as it
        // is. That status is also the one GetSampleRates gives for a subrange that is not a single
        // rate.
        if (init != STATUS_INVALID_PARAMETER) {
            return init;
        }
        // A range with a continuous subrange is no list of single rates; the clock still runs at the common
        // rates it holds.
        ULONG rates[MAX_CLOCK_RATES];
        ULONG count = 0;
        // At most MAX_CLOCK_RATES rates; further ones are dropped. A range of only 0 Hz gives
        // success with count 0, so the node is initialised with an empty list.
        init = GetOfferedRates(&count, rates, MAX_CLOCK_RATES);
        return NT_SUCCESS(init) ? node->Init(entity, count, rates) : init;
    });
}
