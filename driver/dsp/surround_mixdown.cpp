// The surround mixdown's network, run frame by frame over its one ring.
#include "dsp/surround_mixdown.h"

#include <cmath>

namespace {

constexpr LONG LINES = 4;
constexpr LONG SECTIONS = 7;
constexpr LONG EAR_VALUES = 5;  // early reflections, centre, front or rear-facing pair member, back, side
// Per branch: the input and its two older values, then the output and its two older values.
constexpr LONG BRANCH_CELLS = 6;
// This is 32767.5 / 32768; at or above it, the rounding in Quantise would reach 32768, past
// SHORT's range.
constexpr float CLIP_ABOVE = 0.99998474f;
// This is 32767 / 32768, the largest value on the grid.
constexpr float CLIP_HIGH = 0.99996948f;

// A preset's floats, found by their place in the layout, and the ring positions (relative to the cursor) of
// every history.
struct PresetView {
    LONG G;
    LONG D[LINES];
    const float* tapGains[LINES];
    const float* mix;     // 8
    const float* biquad;  // b0, b1, b2, a1, a2
    float centre;
    const float* direct;  // wLa, wT3, wRb, wT0, wBL, wBR, wSL, wT1, wSR, wT2
    const float* pairs;   // (p, q) x 6
    LONG N[SECTIONS];
    const float* taps[SECTIONS];
    const float* leftGains;
    const float* rightGains;
    const float* filters[2];  // per ear, 3 taps x EAR_VALUES
    const float* matrix[LINES];

    LONG lineWrite[LINES];
    LONG lineRead[LINES];  // tap 0 of line b; tap g is g cells further down
    LONG branch[LINES];
    LONG section[SECTIONS];
    LONG ear[2];

    // Layout: four blocks of a delay and G tap gains (H = 4 * (1 + G) floats); then 8 mix, 5
    // biquad, 1 centre, 10 direct and 12 pair weights; then seven sections, each a count N and N
    // taps; then 7 left and 7 right gains, two ear filters of 15, and four matrix rows 5 floats
    // apart. Example: G = 3 gives H = 16, the centre at p[29] and the first section count at
    // p[52].
    void Load(const SurroundPresetSlot& slot)
    {
        const float* p = slot.preset;
        G = slot.tapsPerLine;
        for (LONG b = 0; b < LINES; ++b) {
            D[b] = static_cast<LONG>(p[b * (1 + G)]);
            tapGains[b] = p + b * (1 + G) + 1;
        }
        const LONG H = LINES * (1 + G);
        mix = p + H;
        biquad = p + H + 8;
        centre = p[H + 13];
        direct = p + H + 14;
        pairs = p + H + 24;
        LONG at = H + 36;
        for (LONG j = 0; j < SECTIONS; ++j) {
            N[j] = static_cast<LONG>(p[at]);
            taps[j] = p + at + 1;
            at += 1 + N[j];
        }
        leftGains = p + at;
        rightGains = p + at + 7;
        filters[0] = p + at + 14;
        filters[1] = p + at + 29;
        for (LONG r = 0; r < LINES; ++r) {
            matrix[r] = p + at + 44 + 5 * r;
        }

        LONG head = 1;
        for (LONG b = 0; b < LINES; ++b) {
            lineWrite[b] = head;
            lineRead[b] = head - 1 - D[b];
            head -= D[b] + G;
        }
        LONG w = head - 1;  // just below line 3's oldest tap
        for (LONG b = 0; b < LINES; ++b, w -= BRANCH_CELLS) {
            branch[b] = w;
        }
        // Section j stores its input at section[j] and reads it back 2, 4, ... 2N frames later, so
        // it takes 1 + 2N cells.
        for (LONG j = 0; j < SECTIONS; ++j) {
            section[j] = w;
            w -= 1 + 2 * N[j];
        }
        // Ear value v has its head at ear - 2v and reads itself 1 and 2 frames later. That second
        // cell is value v+1's head, and ear[1]'s head is the last such cell of ear[0].
        ear[0] = w + 1;  // shares section 6's oldest cell
        ear[1] = ear[0] - 2 * EAR_VALUES;
    }
};

float Quantise(float y)
{
    if (y != y) {
        return 0.0f;  // a NaN from the input has no place on the grid
    }
    // Example: y = 0.5 gives floor(16384.5) = 16384, that is 0.5 again; 1.2 becomes 32767/32768
    // and -1.2 becomes exactly -1. Infinities take the same two branches.
    if (y >= CLIP_ABOVE) {
        y = CLIP_HIGH;
    } else if (y < -CLIP_ABOVE) {
        y = -1.0f;
    }
    const SHORT q = static_cast<SHORT>(std::floor(32768.0f * y + 0.5f));
    return static_cast<float>(q) / 32768.0f;
}

}  // namespace

void CSurroundMixdown::Init()
{
    // Pending equals active, so the first Process commits nothing.
    m_ActivePreset = 0;
    m_ActiveLayout = 0;
    m_PendingPreset = 0;
    m_PendingLayout = 0;
    m_pRingStart = m_Ring;
    m_RingLength = SurroundMixdownFindSlot(0)->ringLength;
    m_pCursor = m_pRingStart;
    RtlZeroMemory(m_pRingStart, sizeof(float) * static_cast<SIZE_T>(m_RingLength));
}

void CSurroundMixdown::SetFormat(LONG rate, LONG layout)
{
    // Only recorded here; the next Process applies it before its first frame.
    m_PendingLayout = layout;
    m_PendingPreset = SurroundMixdownSlot(rate);
}

BOOL CSurroundMixdown::IsPendingValid() const
{
    // The cast makes a negative layout fail the <= 7 check.
    return SurroundMixdownFindSlot(m_PendingPreset) != nullptr && static_cast<ULONG>(m_PendingLayout) <= 7;
}

void CSurroundMixdown::CommitPending()
{
    // An invalid pending pair is replaced by the active one, so later calls stop retrying it and
    // the old preset keeps running.
    if (!IsPendingValid()) {
        m_PendingPreset = m_ActivePreset;
        m_PendingLayout = m_ActiveLayout;
        return;
    }
    m_ActivePreset = m_PendingPreset;
    m_ActiveLayout = m_PendingLayout;
    // The new preset places its histories differently, so the cursor restarts and the ring is
    // cleared to the new length.
    m_pRingStart = m_Ring;
    m_pCursor = m_pRingStart;
    m_RingLength = SurroundMixdownFindSlot(m_ActivePreset)->ringLength;
    RtlZeroMemory(m_pRingStart, sizeof(float) * static_cast<SIZE_T>(m_RingLength));
}

void CSurroundMixdown::Process(float** in, float** out, LONG frames)
{
    if (m_PendingPreset != m_ActivePreset || m_PendingLayout != m_ActiveLayout) {
        CommitPending();
    }
    const SurroundPresetSlot* slot = SurroundMixdownFindSlot(m_ActivePreset);
    // With a null buffer no output is written and the cursor does not move.
    if (slot == nullptr || in == nullptr || out == nullptr || out[0] == nullptr || out[1] == nullptr) {
        return;
    }
    PresetView p;
    p.Load(*slot);
    const LONG L = m_RingLength;
    float* ring = m_pRingStart;
    LONG c = static_cast<LONG>(m_pCursor - m_pRingStart);
    // Any other layout feeds silence while the network keeps running. in[ch] is read only for ch <
    // inputs, so 5.1 needs just six input pointers.
    const LONG inputs = m_ActiveLayout == SURROUND_LAYOUT_7_1 ? 8 : m_ActiveLayout == SURROUND_LAYOUT_5_1 ? 6 : 0;

    for (LONG n = 0; n < frames; ++n) {
        // The cursor moves first; cell(1) is the cell that becomes cell(0) next frame.
        c = c + 1 == L ? 0 : c + 1;
        // Cell at relative position r (-L < r < L).
        auto cell = [&](LONG r) -> float& {
            LONG i = c + r;
            // One wrap is enough because |r| < L.
            i = i < 0 ? i + L : i >= L ? i - L : i;
            return ring[i];
        };
        float x[8];
        for (LONG ch = 0; ch < 8; ++ch) {
            x[ch] = ch < inputs ? in[ch][n] : 0.0f;
        }
        const float Lf = x[0], Rf = x[1], C = x[2], LFE = x[3], SL = x[4], SR = x[5], BL = x[6], BR = x[7];

        float T[LINES];
        // Every tap is read at the start of the frame, before any write, including a write into a
        // shared cell.
        for (LONG b = 0; b < LINES; ++b) {
            float t = 0.0f;
            for (LONG g = 0; g < p.G; ++g) {
                t += p.tapGains[b][g] * cell(p.lineRead[b] - g);
            }
            T[b] = t;
        }

        const float* m = p.mix;
        const float branchIn[LINES] = {m[0] * (Rf + LFE) + m[1] * SR, m[2] * (Lf + LFE) + m[3] * SL,
                                       m[5] * C + m[4] * BL, m[7] * C + m[6] * BR};
        float y[LINES];
        const float* bq = p.biquad;
        // Biquad with past inputs at h-1 and h-2 and past outputs at h-4 and h-5, since a value
        // written at h sits at h-1 one frame later. a1 and a2 are added as stored, and the sum is
        // doubled.
        for (LONG b = 0; b < LINES; ++b) {
            const LONG h = p.branch[b];
            const float xn = branchIn[b];
            y[b] = 2.0f * (bq[0] * xn + bq[1] * cell(h - 1) + bq[2] * cell(h - 2) + bq[3] * cell(h - 4) +
                           bq[4] * cell(h - 5));
            cell(h) = xn;
            cell(h - 3) = y[b];
        }

        const float* w = p.direct;
        const float Cc = p.centre * C;
        // Each direct term joins a dry input with one line tap. A and E feed ear 0, B and Fs feed
        // ear 1, and Cc feeds both.
        const float A = w[0] * (Lf + LFE) + w[1] * T[3];
        const float B = w[2] * (Rf + LFE) + w[3] * T[0];
        const float BLd = w[4] * BL;
        const float BRd = w[5] * BR;
        const float E = w[6] * SL + w[7] * T[1];
        const float Fs = w[8] * SR + w[9] * T[2];

        const float* q = p.pairs;
        const float s[SECTIONS] = {Cc,
                                   q[0] * A + q[1] * B,
                                   q[2] * A + q[3] * B,
                                   q[4] * BLd + q[5] * BRd,
                                   q[6] * BLd + q[7] * BRd,
                                   q[8] * E + q[9] * Fs,
                                   q[10] * E + q[11] * Fs};
        float EL = 0.0f, ER = 0.0f;
        // Each section is a sparse FIR over s[j] from 2, 4, ... 2N frames back. Its result reaches
        // both ears with separate gains.
        for (LONG j = 0; j < SECTIONS; ++j) {
            const LONG h = p.section[j];
            float fir = 0.0f;
            for (LONG k = 1; k <= p.N[j]; ++k) {
                fir += p.taps[j][k - 1] * cell(h - 2 * k);
            }
            EL += p.leftGains[j] * fir;
            ER += p.rightGains[j] * fir;
        }
        for (LONG j = 0; j < SECTIONS; ++j) {
            cell(p.section[j]) = s[j];
        }

        const float values[2][EAR_VALUES] = {{EL, Cc, A, BLd, E}, {ER, Cc, B, BRd, Fs}};
        float ears[2];
        // For each ear, each value passes through a 3-tap FIR over its current value and its 1-
        // and 2-frame-old copies.
        for (LONG e = 0; e < 2; ++e) {
            float acc = 0.0f;
            for (LONG v = 0; v < EAR_VALUES; ++v) {
                const float* t = p.filters[e] + 3 * v;
                const LONG h = p.ear[e] - 2 * v;
                acc += t[0] * values[e][v] + t[1] * cell(h - 1) + t[2] * cell(h - 2);
            }
            ears[e] = acc;
        }
        // Every history is read; the heads that share a cell with an older value go last.
        for (LONG e = 0; e < 2; ++e) {
            for (LONG v = 0; v < EAR_VALUES; ++v) {
                cell(p.ear[e] - 2 * v) = values[e][v];
            }
        }
        out[0][n] = Quantise(ears[0]);
        out[1][n] = Quantise(ears[1]);

        // Feedback: each line's next input is a matrix row applied to the branch outputs plus the
        // line taps.
        float V[LINES];
        for (LONG b = 0; b < LINES; ++b) {
            V[b] = y[b] + T[b];
        }
        for (LONG r = 0; r < LINES; ++r) {
            const float* row = p.matrix[r];
            cell(p.lineWrite[r]) = row[0] * V[0] + row[1] * V[1] + row[2] * V[2] + row[3] * V[3];
        }
    }
    // Kept so that the next call continues the same histories.
    m_pCursor = m_pRingStart + c;
}
