// Running the host tool as a person does, from its tests: a command line, its exit code and what it printed, in a
// folder of the test's own whose files are checked to be left as they were.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "support/temp_folder.h"

namespace tooltest {

struct ToolRun {
    int code;
    std::string output;
};

// A text as one shell word, whatever it holds: in single quotes, each ' in it written as '\''. Every path that
// enters a command line goes through it, so that a clone or a temporary folder whose name holds a space, a quote,
// '$', '*' or ';' runs the same command.
inline std::string Quoted(const std::string& word)
{
    std::string out = "'";
    for (char c : word) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// The tool (or a copy of it) as a shell command of at most 120 s, with the arguments (a shell word list, each path
// in it Quoted).
inline std::string ToolCommand(const std::string& arguments, const std::string& binary = USBAUDIO_SIM_BINARY)
{
    return "timeout 120 " + Quoted(binary) + " " + arguments;
}

// Runs a shell command; its exit code and what it wrote to its stdout.
inline ToolRun Shell(const std::string& command)
{
    FILE* pipe = popen(command.c_str(), "r");
    ToolRun run{-1, ""};
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.output.append(buffer, n);
    }
    const int status = pclose(pipe);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Runs the tool with the arguments; a run that takes more than 120 s is killed. The output is stdout and stderr,
// or stdout alone.
inline ToolRun Tool(const std::string& arguments, bool withStderr = true)
{
    return Shell(ToolCommand(arguments) + (withStderr ? " 2>&1" : " 2>/dev/null"));
}

// Runs the tool with its stdout going to a file (a device such as /dev/full), written over or appended to; the
// output is stderr alone.
inline ToolRun ToolWithStdout(const std::string& arguments, const std::string& stdoutFile, bool append = false)
{
    return Shell(ToolCommand(arguments) + " 2>&1 " + (append ? ">>" : ">") + Quoted(stdoutFile));
}

// Whether a command may run in a mount namespace of its own (unshare -rm: a second mount of a folder, a small
// file system), as a user who may make one.
inline bool CanMountApart() { return Shell("unshare -rm true 2>/dev/null").code == 0; }

// Whether a command may run in a PID namespace of its own, where it sees none of the host's other processes.
inline bool CanSeparatePids() { return Shell("unshare -r -p -f --mount-proc true 2>/dev/null").code == 0; }

inline std::string Text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A folder of the test's own below the temporary folder, removed with all it holds after it.
class ToolFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_folder = std::make_unique<TempFolder>(
            std::string("tool-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        dir = m_folder->Path();
    }
    void TearDown() override { m_folder.reset(); }
    std::string Path(const std::string& name) const { return (dir / name).string(); }
    // The same as one shell word, for a command line.
    std::string QuotedPath(const std::string& name) const { return Quoted(Path(name)); }

    // The bytes of every regular file of the folder and its subfolders (a link to a file: the file's), by path
    // within it; a link that leads nowhere (or round in a loop) by its target.
    std::map<std::string, std::string> Contents() const
    {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
            const std::string name = entry.path().lexically_relative(dir).string();
            std::error_code ec;
            if (entry.is_regular_file(ec)) {
                files[name] = Text(entry.path().string());
            } else if (entry.is_symlink(ec) && !std::filesystem::exists(entry.path(), ec)) {
                files[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
            }
        }
        return files;
    }

    std::filesystem::path dir;

private:
    std::unique_ptr<TempFolder> m_folder;
};

}  // namespace tooltest
