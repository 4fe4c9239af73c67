// PowBase: decades exact, the fraction quantised to 1/200 of a decade, halves rounded away from zero.
#include <gtest/gtest.h>

#include <cmath>

#include "dsp/pow_base.h"

namespace {

double TableEntry(int k) { return std::pow(10.0, k / 200.0); }

TEST(PowBase, AtTheTablePoints)
{
    struct Case {
        float exponent;
        float expected;
    };
    const Case cases[] = {
        {0.0f, 1.0f},           {0.5f, 3.1622777f},  {-0.5f, 0.31622777f}, {1.0f, 10.0f},
        {-1.0f, 0.1f},          {2.0f, 100.0f},      {-3.0f, 0.001f},      {0.005f, 1.0115795f},
        {-6.0f / 20, 0.5011872f}, {1.5f, 31.622777f}, {-2.5f, 0.0031622777f},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(PowBase(10.0f, c.exponent), c.expected) << "10^" << c.exponent;
    }
}

TEST(PowBase, BetweenThePointsTakesTheNearestStep)
{
    EXPECT_EQ(PowBase(10.0f, 0.0012f), PowBase(10.0f, 0.0f)) << "below half a step";
    EXPECT_EQ(PowBase(10.0f, 0.0078125f), static_cast<float>(TableEntry(2)));
    EXPECT_FLOAT_EQ(PowBase(10.0f, 0.0078125f), 1.0232930f);
    // 0.0625 x 200 = 12.5 exactly: the half goes away from zero, to entry 13.
    EXPECT_EQ(PowBase(10.0f, 0.0625f), static_cast<float>(TableEntry(13)));
    // Below zero the fraction is counted up from the decade below: -0.0625 is entry 187.5 -> 188 of 10^-1.
    EXPECT_EQ(PowBase(10.0f, -0.0625f), static_cast<float>(TableEntry(188) / 10.0));
    // Whole dB steps of a level stay within a tenth of a dB of the exact gain.
    for (int dB = -100; dB <= 20; ++dB) {
        const double exact = std::pow(10.0, dB / 20.0);
        const double got = PowBase(10.0f, dB / 20.0f);
        EXPECT_NEAR(20 * std::log10(got / exact), 0.0, 0.05) << dB << " dB";
    }
}

TEST(PowBase, ExtremesAndOtherBases)
{
    EXPECT_EQ(PowBase(10.0f, -1638.4f), 0.0f) << "the silence level's exponent divides down to 0";
    EXPECT_TRUE(std::isinf(PowBase(10.0f, 1e30f))) << "huge exponents end, at infinity";
    EXPECT_EQ(PowBase(10.0f, -1e30f), 0.0f);
    EXPECT_EQ(PowBase(3.0f, 2.0f), 0.0f);
    EXPECT_EQ(PowBase(2.0f, 4.4f), 16.0f);
    EXPECT_EQ(PowBase(2.0f, 0.0f), 1.0f);
    EXPECT_EQ(PowBase(2.0f, 15.0f), 32768.0f);
    EXPECT_EQ(PowBase(2.0f, 4.5f), 32.0f);
    EXPECT_EQ(PowBase(2.0f, 16.0f), 0.0f) << "outside the 16-entry table";
    EXPECT_EQ(PowBase(2.0f, -1.0f), 0.0f);
}

}  // namespace
