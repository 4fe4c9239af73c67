// The chip's "Settings" switches: which inputs, units and render channel layouts a 7242 device keeps, and which
// output types its switchable output terminal offers.
#pragma once

#include "platform/types.h"

enum SWITCH_7242 : ULONG {
    SW7242_DISABLE_MIC_IN_AA_UNIT,
    SW7242_DISABLE_LINE_IN_AA_UNIT,
    SW7242_DISABLE_MIC_IN_REC_UNIT,
    SW7242_DISABLE_LINE_IN_REC_UNIT,
    SW7242_DISABLE_STEREO_MIX_REC_UNIT,
    SW7242_DISABLE_LINE_IN_TERMINAL,
    SW7242_DISABLE_MIC_IN_TERMINAL,
    SW7242_DISABLE_SPDIF_IN_TERMINAL,
    SW7242_SUPPORT_HP_OUT,
    SW7242_SUPPORT_SPDIF_OUT,
    SW7242_DISABLE_2CH_OUT,
    SW7242_DISABLE_4CH_OUT,
    SW7242_DISABLE_6CH_OUT,
    SW7242_DISABLE_8CH_OUT,
    SW7242_COUNT,
};

struct Switch7242Row {
    PCWSTR Name;
    BYTE Default;
};

// The value names and defaults, in the order they are read.
extern const Switch7242Row g_Switches7242[SW7242_COUNT];

// One byte per switch, indexed by SWITCH_7242.
struct Switches7242 {
    BYTE Value[SW7242_COUNT];
    BYTE& operator[](ULONG index) { return Value[index]; }
    BYTE operator[](ULONG index) const { return Value[index]; }
};
