// The test run's own temporary folder, seen from outside: this test binary, run again with a short filter from a
// fresh working folder, under TMPDIR written in each form a user may give it. A usable TMPDIR in any form passes and
// is left empty; one the run cannot use fails it before any test runs, and a run folder the run cannot list or
// remove at its end fails it too.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "other_user.h"
#include "support/temp_folder.h"
#include "tool_run.h"

namespace {

using tooltest::Quoted;
using tooltest::Shell;
using tooltest::ToolRun;

// Quick tests whose expected texts name the places they use: each failed under a TMPDIR written in another form
// than its resolved path (the second under a relative one).
constexpr char kQuickTests[] = "RegistryFile.SymbolicLinksAreWrittenThroughOrRefused:ToolReadme.EveryExampleRuns";

std::string ThisBinary() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// This binary run from the working folder with TMPDIR as given, as a fresh run (not one started from this run):
// the tests the filter picks (disabled ones too), behind the prefix (another user, a namespace of its own).
ToolRun RunFrom(const std::string& working, const std::string& tmpdir, const std::string& filter,
                const std::string& binary = ThisBinary(), const std::string& prefix = "")
{
    return Shell("cd " + Quoted(working) +
                 " && env -u USBAUDIO_TEST_RUN_FOLDER -u GTEST_FILTER -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX"
                 " TMPDIR=" +
                 Quoted(tmpdir) + " " + prefix + "timeout 300 " + Quoted(binary) + " --gtest_filter=" + Quoted(filter) +
                 " --gtest_also_run_disabled_tests 2>&1");
}

// The names in a folder ("?" when it cannot be listed).
std::string Listing(const std::filesystem::path& folder)
{
    std::error_code ec;
    std::string names;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names += it->path().filename().string() + " ";
    }
    return ec ? "? " + ec.message() : names;
}

// A folder of the case's own holding the folder TMPDIR leads to ("tmp"), a link to it ("link") and the folder the
// run starts from ("work").
struct Place {
    Place() : folder("run-folder")
    {
        std::filesystem::create_directory(Tmp());
        std::filesystem::create_directory(Work());
        std::filesystem::create_directory_symlink(Tmp(), Path() / "link");
    }
    const std::filesystem::path& Path() const { return folder.Path(); }
    std::filesystem::path Tmp() const { return Path() / "tmp"; }
    std::filesystem::path Work() const { return Path() / "work"; }

    TempFolder folder;
};

TEST(RunFolder, EveryFormOfAUsableTmpdirPassesAndIsLeftEmpty)
{
    const std::vector<std::pair<std::string, std::string (*)(const Place&)>> forms = {
        {"a link to a folder", [](const Place& p) { return (p.Path() / "link").string(); }},
        {"a relative path", [](const Place&) { return std::string("../tmp"); }},
        {"a doubled slash", [](const Place& p) { return p.Path().string() + "//tmp"; }},
    };
    for (const auto& [form, tmpdir] : forms) {
        SCOPED_TRACE(form);
        const Place place;
        const ToolRun run = RunFrom(place.Work(), tmpdir(place), kQuickTests);
        EXPECT_EQ(run.code, 0) << run.output;
        EXPECT_NE(run.output.find("[  PASSED  ] 2 tests."), std::string::npos) << run.output;
        EXPECT_EQ(Listing(place.Tmp()), "");
        EXPECT_EQ(Listing(place.Work()), "");
    }
}

// A run refused for its TMPDIR: exit 1 with the message naming the TMPDIR and the system's reason, no test run, and
// nothing written into its working folder nor into the TMPDIR.
void ExpectRefused(const ToolRun& run, const std::filesystem::path& tmpdir, int error,
                   const std::filesystem::path& work)
{
    EXPECT_EQ(run.code, 1) << run.output;
    EXPECT_NE(run.output.find("no temporary folder of the run's own can be made below TMPDIR " + tmpdir.string() +
                              ": " + std::strerror(error) + "; no test is run"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("[ RUN"), std::string::npos) << run.output;
    EXPECT_EQ(Listing(work), "");
    if (error != ENOENT) {
        EXPECT_EQ(Listing(tmpdir), "");
    }
}

TEST(RunFolder, ATmpdirThatDoesNotExistFailsTheRunBeforeAnyTest)
{
    const Place place;
    const std::filesystem::path missing = place.Path() / "missing";
    ExpectRefused(RunFrom(place.Work(), missing, kQuickTests), missing, ENOENT, place.Work());
    EXPECT_FALSE(std::filesystem::exists(missing));
}

// As root the run is made by user 65534, from this binary (a link to it, else a copy) in a folder that user may
// reach, with a TMPDIR of ours it may not write, from a working folder of its own it may; any other user cannot
// write a folder of its own whose mode lets no one write.
TEST(RunFolder, ATmpdirTheUserMayNotWriteFailsTheRunBeforeAnyTest)
{
    if (geteuid() != 0) {
        const Place place;
        ASSERT_EQ(chmod(place.Tmp().c_str(), 0555), 0);
        ExpectRefused(RunFrom(place.Work(), place.Tmp(), kQuickTests), place.Tmp(), EACCES, place.Work());
        chmod(place.Tmp().c_str(), 0755);
        return;
    }
    if (!tooltest::CanRunAsNobody()) {
        GTEST_SKIP() << tooltest::kNoSecondUser;
    }
    std::string why;
    const std::unique_ptr<TempFolder> open = tooltest::OpenToOthers(&why);
    if (open == nullptr) {
        GTEST_SKIP() << "no folder another user may reach and run the tests from: " << why;
    }
    const std::filesystem::path binary = open->Path() / "test_tools";
    std::error_code ec;
    std::filesystem::create_hard_link(ThisBinary(), binary, ec);
    if (ec) {
        std::filesystem::copy_file(ThisBinary(), binary);
    }
    const std::filesystem::path tmp = open->Path() / "tmp";
    const std::filesystem::path work = open->Path() / "work";
    std::filesystem::create_directory(tmp);
    std::filesystem::create_directory(work);
    ASSERT_EQ(chown(work.c_str(), 65534, 65534), 0);
    ExpectRefused(RunFrom(work, tmp, kQuickTests, binary, tooltest::kAsNobody), tmp, EACCES, work);
}

// The probes break their own run's folder on purpose; they run only as the runs the cases below start (hence
// disabled), each a fresh run of its own.
const char* RunFolderOfThisRun()
{
    const char* folder = std::getenv("TMPDIR");
    if (folder == nullptr) {
        throw std::runtime_error("no TMPDIR");
    }
    return folder;
}

TEST(DISABLED_RunFolderProbe, RemovesTheRunFolder) { std::filesystem::remove_all(RunFolderOfThisRun()); }

// Run in a mount namespace of its own: the run folder, a mount point, cannot be removed.
TEST(DISABLED_RunFolderProbe, MountsOverTheRunFolder)
{
    ASSERT_EQ(mount(RunFolderOfThisRun(), RunFolderOfThisRun(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
}

// The leftover check cannot pass without looking: a run whose folder could not be listed, or could not be removed,
// at its end fails, naming the folder and the reason, though its one test passed.
void ExpectProbeFailsTheRun(const std::string& probe, const std::string& prefix, const std::string& says)
{
    const Place place;
    const ToolRun run = RunFrom(place.Work(), place.Tmp(), "DISABLED_RunFolderProbe." + probe, ThisBinary(), prefix);
    EXPECT_EQ(run.code, 1) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("the run's temporary folder " + place.Tmp().string() + "/usbaudio-run-"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find(says), std::string::npos) << run.output;
    EXPECT_EQ(Listing(place.Work()), "");
}

TEST(RunFolder, ARunFolderThatCannotBeListedFailsTheRun)
{
    ExpectProbeFailsTheRun("RemovesTheRunFolder", "", "could not be listed: No such file or directory");
}

TEST(RunFolder, ARunFolderThatCannotBeRemovedFailsTheRun)
{
    if (!tooltest::CanMountApart()) {
        GTEST_SKIP() << "no mount namespace of our own here (unshare -rm)";
    }
    ExpectProbeFailsTheRun("MountsOverTheRunFolder", "unshare -rm ", "could not be removed: Device or resource busy");
}

// A test's own folder that cannot be made fails that test where it is asked for, and hands out no name: before, its
// names were bare, and the test wrote into the folder the run was started from.
TEST(RunFolder, ATempFolderThatCannotBeMadeFailsItsTest)
{
    const Place place;
    const std::filesystem::path missing = place.Path() / "missing";
    try {
        const TempFolder folder("unmade", missing);
        ADD_FAILURE() << "a folder was handed out: \"" << folder.Path().string() << "\"";
    } catch (const std::exception& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(missing.string() + "/usbaudio-unmade-"), std::string::npos) << what;
        EXPECT_NE(what.find(std::strerror(ENOENT)), std::string::npos) << what;
    }
}

}  // namespace
