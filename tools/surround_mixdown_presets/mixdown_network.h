// The surround mixdown's network with every signal in a delay line of its own (its whole history, indexed by
// frame), read from a preset in the mixdown's layout: the model the presets' generator measures its presets with,
// and the reference the driver's one-ring form is tested against. Single precision, in the order the driver
// computes, so that the two agree exactly.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

class MixdownNetwork {
public:
    // A preset with G taps per feedback line; layout 7 takes eight inputs, 5 six (no back pair), any other none.
    MixdownNetwork(const float* preset, int tapsPerLine, int layout) : m_P(preset), m_G(tapsPerLine), m_Layout(layout)
    {
        m_H = 4 * (1 + m_G);
        int at = m_H + 36;
        for (int j = 0; j < 7; ++j) {
            m_N[j] = static_cast<int>(m_P[at]);
            m_Taps[j] = at + 1;
            at += 1 + m_N[j];
        }
        m_F = at;
    }

    // One frame: the inputs L, R, C, LFE, SL, SR, BL, BR in; both ears before they are put on the output grid.
    void Step(const float (&in)[8], float (&ears)[2])
    {
        const float* P = m_P;
        const int H = m_H, F = m_F;
        float x[8] = {};
        const int inputs = m_Layout == 7 ? 8 : m_Layout == 5 ? 6 : 0;
        for (int ch = 0; ch < inputs; ++ch) {
            x[ch] = in[ch];
        }
        const float Lf = x[0], Rf = x[1], C = x[2], LFE = x[3], SL = x[4], SR = x[5], BL = x[6], BR = x[7];
        float T[4];
        for (int b = 0; b < 4; ++b) {
            const int D = static_cast<int>(P[b * (1 + m_G)]);
            T[b] = 0.0f;
            for (int g = 0; g < m_G; ++g) {
                T[b] += P[b * (1 + m_G) + 1 + g] * Past(m_Line[b], D + 1 + g);
            }
        }
        const float bx[4] = {P[H] * (Rf + LFE) + P[H + 1] * SR, P[H + 2] * (Lf + LFE) + P[H + 3] * SL,
                             P[H + 5] * C + P[H + 4] * BL, P[H + 7] * C + P[H + 6] * BR};
        float y[4];
        for (int b = 0; b < 4; ++b) {
            y[b] = 2.0f * (P[H + 8] * bx[b] + P[H + 9] * Past(m_X[b], 1) + P[H + 10] * Past(m_X[b], 2) +
                           P[H + 11] * Past(m_Y[b], 1) + P[H + 12] * Past(m_Y[b], 2));
            m_X[b].push_back(bx[b]);
            m_Y[b].push_back(y[b]);
        }
        const float* w = P + H + 14;
        const float Cc = P[H + 13] * C, A = w[0] * (Lf + LFE) + w[1] * T[3], B = w[2] * (Rf + LFE) + w[3] * T[0];
        const float BLd = w[4] * BL, BRd = w[5] * BR, E = w[6] * SL + w[7] * T[1], Fs = w[8] * SR + w[9] * T[2];
        const float* pq = P + H + 24;
        const float s[7] = {Cc, pq[0] * A + pq[1] * B, pq[2] * A + pq[3] * B, pq[4] * BLd + pq[5] * BRd,
                            pq[6] * BLd + pq[7] * BRd, pq[8] * E + pq[9] * Fs, pq[10] * E + pq[11] * Fs};
        float EL = 0.0f, ER = 0.0f;
        for (int j = 0; j < 7; ++j) {
            float fir = 0.0f;
            for (int k = 1; k <= m_N[j]; ++k) {
                fir += P[m_Taps[j] + k - 1] * Past(m_S[j], 2 * k);
            }
            m_S[j].push_back(s[j]);
            EL += P[F + j] * fir;
            ER += P[F + 7 + j] * fir;
        }
        const float v[2][5] = {{EL, Cc, A, BLd, E}, {ER, Cc, B, BRd, Fs}};
        for (int e = 0; e < 2; ++e) {
            ears[e] = 0.0f;
            for (int k = 0; k < 5; ++k) {
                const float* t = P + F + 14 + 15 * e + 3 * k;
                ears[e] += t[0] * v[e][k] + t[1] * Past(m_V[e][k], 1) + t[2] * Past(m_V[e][k], 2);
                m_V[e][k].push_back(v[e][k]);
            }
        }
        float V[4];
        for (int b = 0; b < 4; ++b) {
            V[b] = y[b] + T[b];
        }
        for (int r = 0; r < 4; ++r) {
            const float* row = P + F + 44 + 5 * r;
            m_Line[r].push_back(row[0] * V[0] + row[1] * V[1] + row[2] * V[2] + row[3] * V[3]);
        }
    }

    // An output as the mixdown writes it: clipped and rounded to the 16-bit grid.
    static float Grid(float y)
    {
        y = y >= 0.99998474f ? 0.99996948f : y < -0.99998474f ? -1.0f : y;
        return static_cast<float>(static_cast<int16_t>(std::floor(32768.0f * y + 0.5f))) / 32768.0f;
    }

private:
    // The value k frames back; silence before the start.
    static float Past(const std::vector<float>& h, int k)
    {
        return static_cast<int>(h.size()) >= k ? h[h.size() - static_cast<size_t>(k)] : 0.0f;
    }

    const float* m_P;
    int m_G;
    int m_Layout;
    int m_H = 0, m_F = 0;
    int m_N[7] = {};
    int m_Taps[7] = {};
    std::vector<float> m_Line[4], m_X[4], m_Y[4], m_S[7], m_V[2][5];
};
