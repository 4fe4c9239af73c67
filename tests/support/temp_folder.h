// A folder of the test's own below the temporary folder (TMPDIR, else /tmp): made fresh under a name no other
// process takes, whatever else runs beside it, and removed with everything in it at the end.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

class TempFolder {
public:
    // What a TempFolder throws when it cannot make its folder: the test that asked for it fails there (GoogleTest
    // reports the exception with its text) and no name is handed out, so nothing lands in the working folder instead.
    struct NotMade : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // label says whose folder it is (a test's name, say); whatever in it is no letter, digit, '-' or '.' becomes
    // '_', so the folder is always one level below the temporary folder, or below the folder given.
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
            throw NotMade("no temporary folder: " + ec.message());
        }
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw NotMade("no folder of the test's own: " + pattern + ": " + std::strerror(errno));
        }
        m_path = pattern;
    }
    // The same where a test tries several places: null, and *why says what went wrong, when no folder was made.
    static std::unique_ptr<TempFolder> Try(const std::string& label, const std::filesystem::path& below,
                                           std::string* why)
    {
        try {
            return std::make_unique<TempFolder>(label, below);
        } catch (const NotMade& e) {
            *why = e.what();
            return nullptr;
        }
    }
    ~TempFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
        if (ec) {
            ADD_FAILURE() << m_path.string() << ": left behind (" << ec.message() << ")";
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    // A name within the folder.
    std::string File(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};
