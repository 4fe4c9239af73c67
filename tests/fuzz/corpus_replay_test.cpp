// Replays the fuzz corpus (fuzz/corpus) through the fuzz target's body, so every normal build runs the inputs
// that once found something or that cover a path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/device_fuzz.h"

TEST(FuzzCorpus, EveryInputRunsCleanly)
{
    const std::filesystem::path corpus = std::filesystem::path(USBAUDIO_SOURCE_DIR) / "fuzz" / "corpus";
    size_t inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        RunDeviceFuzzInput(bytes.data(), bytes.size());
        ++inputs;
    }
    EXPECT_GT(inputs, 0u);
}
