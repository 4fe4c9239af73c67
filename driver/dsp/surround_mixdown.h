// CSurroundMixdown: renders 5.1 or 7.1 as stereo with a room impression. Every loudspeaker channel feeds a
// small reverberation network (four high-passed input branches into a four-line feedback delay network with a
// 4 x 4 matrix, seven sparse FIR sections for the early reflections) and a direct path; each ear gets its own
// sum of direct sound, early reflections and reverberation, quantised to the 16-bit grid.
//
// Every parameter comes from a preset chosen by the sample rate; every history lives in one ring whose length
// the preset gives. The ring holds the histories at fixed places relative to a cursor that moves one cell per
// frame, so each history is a strip of cells in which a value written at the strip's head is found k cells
// further down k frames later:
//   relative +1 ............ line 0 is written here; below it the four feedback lines, each D_b + G cells and
//                            sharing its last cell with the next line's head (read in a frame before written);
//   W = -(D0+D1+D2+D3) - 4G  the four input branches, six cells each: x[n], x[n-1], x[n-2], y[n], y[n-1], y[n-2];
//   W - 24 ................. the seven early-reflection sections, each its head s[n] and 2 N_j cells of history;
//   then ................... the five output-filter histories of each ear, two cells each (each head shares the
//                            cell of the strip above's oldest value);
// and the ring's length makes the last of them end just above line 0's head.
#pragma once

#include "platform/kernel.h"

inline constexpr ULONG SURROUND_MIXDOWN_TAG = MakePoolTag('D', 'o', 'H', 'P');
inline constexpr LONG SURROUND_PRESET_SLOTS = 18;
inline constexpr LONG SURROUND_RING_CELLS = 7156;  // room for the longest ring (7155)
inline constexpr LONG SURROUND_LAYOUT_5_1 = 5;
inline constexpr LONG SURROUND_LAYOUT_7_1 = 7;

// A filled preset slot: its rate, its floats, the feedback taps per line G and the ring length L.
struct SurroundPresetSlot {
    LONG rate;
    LONG slot;
    const float* preset;
    LONG tapsPerLine;
    LONG ringLength;
};
// The slot's preset, or NULL for a slot without one.
const SurroundPresetSlot* SurroundMixdownFindSlot(LONG slot);
// The slot that serves a sample rate (the 44100 Hz one for a rate without its own).
LONG SurroundMixdownSlot(LONG rate);

// A plain object: its creator allocates it zero-filled from non-paged pool (tag "DoHP"), constructs it and
// calls Init. The owner serialises every call.
class CSurroundMixdown : public PoolObject {
public:
    CSurroundMixdown() {}

    void Init();
    // rate in Hz; layout is the channel count - 1. Takes effect, with a cleared ring, at the next Process or
    // Reset.
    void SetFormat(LONG rate, LONG layout);
    BOOL IsPendingValid() const;
    // Makes the pending preset and layout active with a cleared ring, or, when they are not valid, drops them.
    void CommitPending();
    void Reset() { CommitPending(); }
    // in: planes L, R, C, LFE, SL, SR, BL, BR (as the layout has them); out: left and right, which may be the
    // same planes as in[0] and in[1]. Writes nothing else.
    void Process(float** in, float** out, LONG frames);

private:
    LONG m_ActivePreset;
    LONG m_ActiveLayout;
    LONG m_PendingPreset;
    LONG m_PendingLayout;
    LONG m_RingLength;
    float* m_pRingStart;
    float* m_pCursor;
    float m_Ring[SURROUND_RING_CELLS];
};
