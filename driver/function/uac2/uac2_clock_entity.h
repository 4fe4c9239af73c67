// CUac2ClockEntity: the entity of one USB Audio Class 2.0 clock source. It answers IClockNode with the clock's
// sampling-frequency and validity controls, asking the device every time, and builds one clock node that keeps
// the rate list and forwards rate changes here.
#pragma once

#include "function/uac_entity.h"

// The rates a sampling-frequency RANGE block of that many 32-bit subranges offers, at most room of them: each
// single-rate subrange, and the common audio rates that a continuous subrange holds (its two bounds when it holds
// none), in the block's order without repeats; their number.
ULONG OfferedSampleRates(const UCHAR* block, ULONG subranges, ULONG* rates, ULONG room);

class CUac2ClockEntity : public IClockNode, public CUacEntity {
public:
    DECLARE_STD_UNKNOWN();
    CUac2ClockEntity(PUNKNOWN outer, ULONG id);

    // IClockNode. GetSampleRates: *count on entry is the room in rates; each subrange that is a single rate is
    // written at its own position, and a subrange that is not makes the result STATUS_INVALID_PARAMETER.
    NTSTATUS GetSampleRates(ULONG* count, ULONG* rates) override;
    // The number of subranges of the sampling-frequency range.
    NTSTATUS GetSampleRateCount(ULONG* count) override;
    NTSTATUS SetSampleRate(ULONG hertz) override;
    NTSTATUS GetSampleRate(ULONG* hertz) override;
    NTSTATUS GetClockValid(BYTE* valid) override;

    NTSTATUS Init(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal);
    NTSTATUS BuildNodes(IAudioHal* hal);

    // The rates the clock can run at (OfferedSampleRates of its RANGE), at most room of them. None:
    // STATUS_UNSUCCESSFUL, except for a range of nothing but 0 Hz, which gives none and success (with a debug
    // message): the settings it clocks are left out and the device starts with the rest.
    NTSTATUS GetOfferedRates(ULONG* count, ULONG* rates, ULONG room);
};
