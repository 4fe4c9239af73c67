// Replays every fuzz target's corpus (fuzz/corpus/<target>) through the target's body, so every normal build runs
// the inputs that once found something or that cover a path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/asio_fuzz.h"
#include "fuzz/device_fuzz.h"
#include "fuzz/ks_fuzz.h"
#include "fuzz/settings_fuzz.h"

namespace {

struct Target {
    const char* name;
    void (*run)(const uint8_t* data, size_t size);
    void (*end)() = nullptr;  // lets go of what the target keeps between inputs
};

const Target kTargets[] = {
    {"device", RunDeviceFuzzInput, StopDeviceFuzzMachine},
    {"ks", RunKsFuzzInput, EndKsFuzz},
    {"settings", RunSettingsFuzzInput, EndSettingsFuzz},
    {"asio", RunAsioFuzzInput, FinishAsioFuzz},
};

class FuzzCorpus : public testing::TestWithParam<Target> {};

}  // namespace

TEST_P(FuzzCorpus, EveryInputRunsCleanly)
{
    const std::filesystem::path corpus = std::filesystem::path(USBAUDIO_SOURCE_DIR) / "fuzz" / "corpus" /
                                         GetParam().name;
    size_t inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        GetParam().run(bytes.data(), bytes.size());
        ++inputs;
    }
    if (GetParam().end != nullptr) {
        GetParam().end();
    }
    EXPECT_GT(inputs, 0u);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });
