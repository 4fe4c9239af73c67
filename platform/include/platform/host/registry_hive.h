// The machine's registry hive, as the host sees it: read and write values by path, load and save to a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace platform {

struct RegistryValue {
    ULONG type = 0;
    std::vector<uint8_t> data;
};

class RegistryHive {
public:
    RegistryHive();
    ~RegistryHive();

    bool KeyExists(const std::u16string& path) const;
    void CreateKey(const std::u16string& path);
    std::optional<RegistryValue> GetValue(const std::u16string& path, const std::u16string& name) const;
    void SetValue(const std::u16string& path, const std::u16string& name, ULONG type, const std::vector<uint8_t>& data);
    void SetDword(const std::u16string& path, const std::u16string& name, ULONG value);
    void SetString(const std::u16string& path, const std::u16string& name, const std::u16string& value);
    bool DeleteValue(const std::u16string& path, const std::u16string& name);
    // Removes a key with everything below it (handles still open on them see a deleted key); false when absent.
    bool DeleteKey(const std::u16string& path);
    std::vector<std::u16string> ValueNames(const std::u16string& path) const;
    std::vector<std::u16string> SubKeyNames(const std::u16string& path) const;

    // The text form: sections "[path]" and lines "name"=sz:text, =dword:XXXXXXXX or =hex(N):aa,bb,... A path or
    // name that plain text cannot carry (a control character, a line break, an unpaired surrogate; a quote in a
    // value name) is written e"..." with the escapes \\, \" and \uXXXX; a REG_SZ other than plain text with its
    // one terminator is written as its bytes, hex(1):. Whatever the hive holds loads back the same.
    std::string Export(const std::u16string& underPath = u"\\Registry") const;
    // Takes the text form (UTF-8 only) whole or, with the line and the reason, not at all.
    bool Import(const std::string& text, std::string* error = nullptr);
    // Saves the text form; false with the reason when Load would not take it again, it would be larger than Load
    // takes or it cannot be written (the file is then left as it was). A symbolic link is written through: the
    // file it leads to is replaced, the link stays.
    bool Save(const std::string& file, std::string* error = nullptr) const;
    // Loads a file of the text form (a UTF-8 byte-order mark before it is passed over).
    bool Load(const std::string& file, std::string* error = nullptr);

    struct Impl;
    Impl& impl() { return *m_impl; }

private:
    Impl* m_impl;
};

}  // namespace platform
