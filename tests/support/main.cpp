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
// tool, the machines) take as TMPDIR, so that runs side by side share no file there. It is named by its resolved
// absolute path, whatever form TMPDIR takes (a link, a relative path, a doubled slash), as the tool names the places
// it resolves. A test binary started from a run (a death test's) keeps its run's folder.
constexpr char kRunFolder[] = "USBAUDIO_TEST_RUN_FOLDER";

class RunFolder {
public:
    // Makes the folder; false, once it has said why, when it cannot: no test may run without it.
    bool Make()
    {
        const char* run = getenv(kRunFolder);
        const char* temporary = getenv("TMPDIR");
        if (run != nullptr && temporary != nullptr && std::strcmp(run, temporary) == 0) {
            return true;
        }
        const bool given = temporary != nullptr && *temporary != '\0';
        const std::string tried = given ? temporary : "/tmp";
        std::error_code ec;
        const std::filesystem::path place = std::filesystem::canonical(tried, ec);
        std::string pattern = (place / "usbaudio-run-XXXXXX").string();
        std::string reason;
        if (ec) {
            reason = ec.message();
        } else if (mkdtemp(pattern.data()) == nullptr) {
            reason = std::strerror(errno);
        }
        if (!reason.empty()) {
            std::cerr << "no temporary folder of the run's own can be made below " << (given ? "TMPDIR " : "")
                      << tried << (given ? "" : " (no TMPDIR)") << ": " << reason << "; no test is run\n";
            return false;
        }
        m_path = pattern;
        setenv("TMPDIR", pattern.c_str(), 1);
        setenv(kRunFolder, pattern.c_str(), 1);
        return true;
    }
    // Removes the folder; false, once it has said what, when the run left anything in it, or when the folder could
    // not be listed or removed (a run that cannot look does not pass).
    bool LeftEmpty()
    {
        if (m_path.empty()) {
            return true;
        }
        std::error_code ec;
        std::string left;
        std::filesystem::directory_iterator it(m_path, ec);
        for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
            left += "\n  " + it->path().filename().string();
        }
        bool clean = left.empty();
        if (ec) {
            std::cerr << "the run's temporary folder " << m_path << " could not be listed: " << ec.message() << "\n";
            clean = false;
        }
        if (!left.empty()) {
            std::cerr << "the run left in its temporary folder " << m_path << ":" << left << "\n";
        }
        std::filesystem::remove_all(m_path, ec);
        if (ec) {
            std::cerr << "the run's temporary folder " << m_path << " could not be removed: " << ec.message() << "\n";
            clean = false;
        }
        return clean;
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
    if (!folder.Make()) {
        return 1;
    }
    const int result = RUN_ALL_TESTS();
    return folder.LeftEmpty() ? result : 1;
}
