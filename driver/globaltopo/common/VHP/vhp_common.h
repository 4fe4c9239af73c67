// What every part of the headphone virtualiser shares: its pool tag, the core rate it runs at and the longest
// block one channel's converter takes.
#pragma once

#include "platform/kernel.h"

// Every object and buffer of the virtualiser: non-paged, non-executable pool under "VHPP".
inline constexpr ULONG VHP_POOL_TAG = MakePoolTag('V', 'H', 'P', 'P');
inline constexpr LONG VHP_CORE_RATE = 44100;
// The longest block a zero-phase filter takes; a converter's work buffer holds four of them.
inline constexpr LONG EachChannelSampleCntMax = 1024;
