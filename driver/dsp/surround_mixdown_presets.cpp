// The surround mixdown's presets by slot, generated into data/surround_mixdown_presets.inc.
#include "dsp/surround_mixdown.h"

namespace {

#include "../../data/surround_mixdown_presets.inc"

// Each ring length is (D0 + D1 + D2 + D3) + 4G + 2(N0 + ... + N6) + 52 of its preset.
constexpr SurroundPresetSlot PRESET_SLOTS[] = {
    {48000, 0, SURROUND_PRESET_48000, 2, 3588},
    {44100, 1, SURROUND_PRESET_44100, 2, 3307},
    {32000, 2, SURROUND_PRESET_32000, 3, 2408},
    {96000, 16, SURROUND_PRESET_96000, 4, 7155},
    {88200, 17, SURROUND_PRESET_88200, 4, 6595},
};
constexpr LONG DEFAULT_SLOT = 1;

}  // namespace

const SurroundPresetSlot* SurroundMixdownFindSlot(LONG slot)
{
    for (const SurroundPresetSlot& s : PRESET_SLOTS) {
        if (s.slot == slot) {
            return &s;
        }
    }
    return nullptr;
}

LONG SurroundMixdownSlot(LONG rate)
{
    for (const SurroundPresetSlot& s : PRESET_SLOTS) {
        if (s.rate == rate) {
            return s.slot;
        }
    }
    return DEFAULT_SLOT;
}
