// A folder of the test's own below the temporary folder (TMPDIR, else /tmp): made fresh under a name no other
// process takes, whatever else runs beside it, and removed with everything in it at the end.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

class TempFolder {
public:
    // label says whose folder it is (a test's name, say); whatever in it is no letter, digit, '-' or '.' becomes
    // '_', so the folder is always one level below the temporary folder, or below the folder given. Path() is
    // empty, and Error() says why, when no folder could be made.
    explicit TempFolder(const std::string& label = "test", const std::filesystem::path& below = {})
    {
        std::string name = label.substr(0, 100);
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') {
                c = '_';
            }
        }
        std::error_code ec;
        const std::filesystem::path parent = below.empty() ? std::filesystem::temp_directory_path(ec) : below;
        std::string pattern = (parent / ("usbaudio-" + name + "-XXXXXX")).string();
        if (ec) {
            m_error = "no temporary folder: " + ec.message();
        } else if (::mkdtemp(pattern.data()) == nullptr) {
            m_error = pattern + ": " + std::strerror(errno);
        } else {
            m_path = pattern;
        }
    }
    ~TempFolder()
    {
        if (m_path.empty()) {
            return;
        }
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
        if (ec) {
            ADD_FAILURE() << m_path.string() << ": left behind (" << ec.message() << ")";
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    const std::string& Error() const { return m_error; }
    // A name within the folder.
    std::string File(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
    std::string m_error;
};
