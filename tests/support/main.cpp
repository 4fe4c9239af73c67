// Test main: every test must end with no pool allocation left (the verifier's leak check).
#include <gtest/gtest.h>

#include "platform/host/verifier.h"

namespace {

class LeakCheck : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo& info) override
    {
        std::string leaks = platform::verifier::LeakReport();
        if (!leaks.empty()) {
            ADD_FAILURE_AT(info.file(), info.line()) << "pool allocations left after the test:\n" << leaks;
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new LeakCheck);
    return RUN_ALL_TESTS();
}
