// The power function the level nodes use to turn a level into a linear gain.
#pragma once

#include "platform/types.h"

// Steps of the decade that base-10 results are quantised to.
inline constexpr int POW10_FRACTION_STEPS = 200;

// base 10: 10^exponent with the fraction of the exponent taken to the nearest 1/200 (a level of v dB passed as
// v / 20 comes out in steps of 0.1 dB); very small results reach 0. base 2: 2^k for the exponent rounded to a whole
// k from 0 to 15, 0 outside that range. Any other base: 0. Pure, callable at any IRQL.
float PowBase(float base, float exponent);
