// A temporary host folder for a test's machine to use as its Windows folder ("\SystemRoot\"), removed at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/host/kernel_host.h"

class WindowsFolder {
public:
    WindowsFolder()
    {
        char pattern[] = "/tmp/usbaudio-root-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            m_path = pattern;
        }
    }
    ~WindowsFolder()
    {
        if (!m_path.empty()) {
            std::filesystem::remove_all(m_path);
        }
    }
    WindowsFolder(const WindowsFolder&) = delete;
    WindowsFolder& operator=(const WindowsFolder&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    // Kernel options with this folder behind "\SystemRoot\".
    platform::KernelOptions Options() const
    {
        platform::KernelOptions o;
        o.systemRoot = m_path.string();
        return o;
    }
    void Write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(m_path / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

private:
    std::filesystem::path m_path;
};
