// A temporary host folder for a test's machine to use as its Windows folder ("\SystemRoot\"), removed at the end.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/host/kernel_host.h"
#include "support/temp_folder.h"

class WindowsFolder {
public:
    const std::filesystem::path& Path() const { return m_folder.Path(); }
    // Kernel options with this folder behind "\SystemRoot\".
    platform::KernelOptions Options() const
    {
        platform::KernelOptions o;
        o.systemRoot = Path().string();
        return o;
    }
    void Write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(Path() / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

private:
    TempFolder m_folder{"root"};
};
