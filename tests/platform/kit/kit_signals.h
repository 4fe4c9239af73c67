// Test signals of the kit's tests.
#pragma once

#include <random>
#include <vector>

// n samples of uniform noise in [-1, 1), the same for the same seed.
inline std::vector<float> KitTestNoise(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) {
        x = d(rng);
    }
    return v;
}
