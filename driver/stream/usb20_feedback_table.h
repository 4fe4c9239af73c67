// The exact values that stand for rounded feedback reports of the common rates.
#pragma once

#include "platform/types.h"

// Devices that report the common rates rounded (the 44.1 kHz family nominal, 500 Hz below and above) stand for
// these exact values, in 16.16 samples per frame (full speed) and per microframe (high speed).
struct FeedbackReplacement {
    ULONG Received;
    ULONG Used;
};
inline constexpr FeedbackReplacement FEEDBACK_REPLACEMENTS[] = {
    // full speed
    {0x2C1900, 0x2C199A},
    {0x2B9900, 0x2B99A0},
    {0x2C9900, 0x2C99A0},
    {0x583300, 0x583338},
    {0x57B300, 0x57B338},
    {0x58B300, 0x58B338},
    {0xB06600, 0xB06668},
    {0xAFE600, 0xAFE668},
    {0xB0E600, 0xB0E668},
    // high speed
    {0x58380, 0x58334},
    {0x57380, 0x57334},
    {0x59380, 0x59334},
    {0xB0640, 0xB0667},
    {0xAF640, 0xAF667},
    {0xB1640, 0xB1667},
    {0x160C60, 0x160CCD},
    {0x15FC60, 0x15FCCD},
    {0x161C60, 0x161CCD},
};
