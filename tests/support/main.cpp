// Test main: every test must end with no pool allocation left (the verifier's leak check), and a run must leave
// nothing in the temporary folder.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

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

// The run's temporary folder: a folder of its own below TMPDIR (else /tmp), which it and everything it starts (the
// tool, the machines) take as TMPDIR, so that runs side by side share no file there. A test binary started from a
// run (a death test's) keeps its run's folder.
constexpr char kRunFolder[] = "USBAUDIO_TEST_RUN_FOLDER";

class RunFolder {
public:
    RunFolder()
    {
        const char* run = getenv(kRunFolder);
        const char* temporary = getenv("TMPDIR");
        if (run != nullptr && temporary != nullptr && std::strcmp(run, temporary) == 0) {
            return;
        }
        std::error_code ec;
        std::string pattern = (std::filesystem::temp_directory_path(ec) / "usbaudio-run-XXXXXX").string();
        if (ec || mkdtemp(pattern.data()) == nullptr) {
            std::cerr << "no temporary folder of the run's own below " << pattern << ": "
                      << (ec ? ec.message() : std::strerror(errno)) << "\n";
            return;
        }
        m_path = pattern;
        setenv("TMPDIR", pattern.c_str(), 1);
        setenv(kRunFolder, pattern.c_str(), 1);
    }
    // Removes the folder; false, once it has said what, when the run left anything in it.
    bool LeftEmpty()
    {
        if (m_path.empty()) {
            return true;
        }
        std::error_code ec;
        std::string left;
        for (std::filesystem::directory_iterator it(m_path, ec), end; !ec && it != end; it.increment(ec)) {
            left += "\n  " + it->path().filename().string();
        }
        std::filesystem::remove_all(m_path, ec);
        if (!left.empty()) {
            std::cerr << "the run left in its temporary folder " << m_path << ":" << left << "\n";
        }
        return left.empty();
    }

private:
    std::string m_path;
};

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new LeakCheck);
    RunFolder folder;
    const int result = RUN_ALL_TESTS();
    return folder.LeftEmpty() ? result : 1;
}
