/*
 * Gives each switch its value name and default in SWITCH_7242 order. Only the stereo-mix record
 * unit disable and the headphone and S/PDIF output support default to 1.
 */
#include "chips/7242/switches_7242.h"

const Switch7242Row g_Switches7242[SW7242_COUNT] = {
    {u"DisableMicInAAUnit", 0},     {u"DisableLineInAAUnit", 0},    {u"DisableMicInRecUnit", 0},
    {u"DisableLineInRecUnit", 0},   {u"DisableStereoMixRecUnit", 1}, {u"DisableLineInTerminal", 0},
    {u"DisableMicInTerminal", 0},   {u"DisableSpdifInTerminal", 0}, {u"SupportHPOut", 1},
    {u"SupportSpdifOut", 1},        {u"Disable2ChOutSupported", 0}, {u"Disable4ChOutSupported", 0},
    {u"Disable6ChOutSupported", 0}, {u"Disable8ChOutSupported", 0},
};
