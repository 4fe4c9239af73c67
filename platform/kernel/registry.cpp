// The registry hive: a tree of keys with typed values, the Zw key calls over it, and its text form.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "kernel_private.h"
#include "platform/host/registry_hive.h"

namespace platform {

namespace {

// Names compare without regard to the case of their ASCII letters.
char16_t Up(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

std::u16string Upper(std::u16string s)
{
    for (auto& c : s) {
        c = Up(c);
    }
    return s;
}

// Whether two names are the same but for the case of their ASCII letters.
bool SameName(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (Up(a[i]) != Up(b[i])) {
            return false;
        }
    }
    return true;
}

// Orders names as their upper-case forms order, so that a name in any case finds its key without a copy.
struct UpperLess {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const
    {
        const size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            if (Up(a[i]) != Up(b[i])) {
                return Up(a[i]) < Up(b[i]);
            }
        }
        return a.size() < b.size();
    }
};

// A key and what lies below it. Values keep the order they were created in (enumeration follows it) and are found
// by name through an index, so a key of many values answers as quickly as one of few. A key frees its subtree
// without recursion: a nesting as deep as memory allows is let go of as any other.
struct Key {
    std::u16string name;
    Key* parent = nullptr;
    bool deleted = false;
    std::map<std::u16string, std::shared_ptr<Key>, UpperLess> subkeys;  // by upper-case name
    std::vector<std::pair<std::u16string, RegistryValue>> values;

    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key()
    {
        std::vector<std::shared_ptr<Key>> pending;
        for (auto& [n, child] : subkeys) {
            pending.push_back(std::move(child));
        }
        subkeys.clear();
        while (!pending.empty()) {
            std::shared_ptr<Key> k = std::move(pending.back());
            pending.pop_back();
            // A key that a handle still holds keeps its subtree; it lets go of it when the handle does.
            if (k.use_count() == 1) {
                for (auto& [n, child] : k->subkeys) {
                    pending.push_back(std::move(child));
                }
                k->subkeys.clear();
            }
        }
    }

    RegistryValue* Find(std::u16string_view n)
    {
        auto it = m_index.find(n);
        return it == m_index.end() ? nullptr : &values[it->second].second;
    }
    void Set(const std::u16string& n, RegistryValue value)
    {
        if (RegistryValue* v = Find(n)) {
            *v = std::move(value);
            return;
        }
        m_index.emplace(n, values.size());
        values.emplace_back(n, std::move(value));
    }
    bool Erase(std::u16string_view n)
    {
        auto it = m_index.find(n);
        if (it == m_index.end()) {
            return false;
        }
        const size_t at = it->second;
        m_index.erase(it);
        values.erase(values.begin() + static_cast<std::ptrdiff_t>(at));
        for (auto& [name, index] : m_index) {
            if (index > at) {
                --index;
            }
        }
        return true;
    }

private:
    std::map<std::u16string, size_t, UpperLess> m_index;  // value name -> place in values
};

// The last name of a path and the path before it (either may be empty); separators in a row count as one.
std::pair<std::u16string_view, std::u16string_view> SplitLast(std::u16string_view path)
{
    while (!path.empty() && path.back() == u'\\') {
        path.remove_suffix(1);
    }
    const size_t at = path.rfind(u'\\');
    if (at == std::u16string_view::npos) {
        return {std::u16string_view{}, path};
    }
    return {path.substr(0, at), path.substr(at + 1)};
}

}  // namespace

struct RegistryHive::Impl {
    std::mutex lock;
    std::shared_ptr<Key> root = std::make_shared<Key>();

    // Walks from a key along a relative path; creates missing keys when asked.
    std::shared_ptr<Key> Walk(std::shared_ptr<Key> from, std::u16string_view path, bool create, bool* created)
    {
        if (created != nullptr) {
            *created = false;
        }
        // The key reached so far, held by its parent's map (or by from): no reference is taken per step.
        const std::shared_ptr<Key>* k = &from;
        for (size_t at = 0; at < path.size();) {
            size_t end = path.find(u'\\', at);
            if (end == std::u16string_view::npos) {
                end = path.size();
            }
            if (end > at) {
                const std::u16string_view part = path.substr(at, end - at);
                Key* parent = k->get();
                auto it = parent->subkeys.find(part);
                if (it == parent->subkeys.end()) {
                    if (!create) {
                        return nullptr;
                    }
                    auto child = std::make_shared<Key>();
                    child->name = part;
                    child->parent = parent;
                    it = parent->subkeys.emplace(Upper(child->name), std::move(child)).first;
                    if (created != nullptr) {
                        *created = true;
                    }
                }
                k = &it->second;
            }
            at = end + 1;
        }
        return *k;
    }

    static std::u16string PathOf(const Key* k)
    {
        // The names from the key up, joined from the top down: as long as the path, however deep.
        std::vector<const std::u16string*> names;
        for (; k != nullptr && k->parent != nullptr; k = k->parent) {
            names.push_back(&k->name);
        }
        std::u16string p;
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            p += u'\\';
            p += **it;
        }
        return p.empty() ? u"\\" : p;
    }

    // Every key from top down, each before its subkeys and those in name order; without recursion.
    void Export(const Key* top, std::ostringstream& out) const
    {
        std::vector<const Key*> pending{top};
        while (!pending.empty()) {
            const Key* k = pending.back();
            pending.pop_back();
            ExportKey(k, out);
            for (auto it = k->subkeys.rbegin(); it != k->subkeys.rend(); ++it) {
                pending.push_back(it->second.get());
            }
        }
    }

    // A key's section: written when it holds values or nothing at all (a key with subkeys only comes back
    // with them).
    static void ExportKey(const Key* k, std::ostringstream& out)
    {
        if (!k->values.empty() || k->subkeys.empty()) {
            out << "[" << ToU8(PathOf(k)) << "]\n";
            for (const auto& [name, v] : k->values) {
                out << "\"" << ToU8(name) << "\"=";
                if (v.type == REG_SZ) {
                    std::u16string s(reinterpret_cast<const char16_t*>(v.data.data()), v.data.size() / 2);
                    while (!s.empty() && s.back() == 0) {
                        s.pop_back();
                    }
                    out << "sz:" << ToU8(s) << "\n";
                } else if (v.type == REG_DWORD && v.data.size() == 4) {
                    ULONG d;
                    std::memcpy(&d, v.data.data(), 4);
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "%08x", d);
                    out << "dword:" << buf << "\n";
                } else {
                    out << "hex(" << v.type << "):";
                    static const char digits[] = "0123456789abcdef";
                    std::string hex(v.data.empty() ? 0 : 3 * v.data.size() - 1, ',');
                    for (size_t i = 0; i < v.data.size(); ++i) {
                        hex[3 * i] = digits[v.data[i] >> 4];
                        hex[3 * i + 1] = digits[v.data[i] & 15];
                    }
                    out << hex << "\n";
                }
            }
            out << "\n";
        }
    }
};

RegistryHive::RegistryHive() : m_impl(new Impl) {}
RegistryHive::~RegistryHive() { delete m_impl; }

bool RegistryHive::KeyExists(const std::u16string& path) const
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    return m_impl->Walk(m_impl->root, path, false, nullptr) != nullptr;
}

void RegistryHive::CreateKey(const std::u16string& path)
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    m_impl->Walk(m_impl->root, path, true, nullptr);
}

std::optional<RegistryValue> RegistryHive::GetValue(const std::u16string& path, const std::u16string& name) const
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    auto k = m_impl->Walk(m_impl->root, path, false, nullptr);
    if (!k) {
        return std::nullopt;
    }
    RegistryValue* v = k->Find(name);
    if (v == nullptr) {
        return std::nullopt;
    }
    return *v;
}

void RegistryHive::SetValue(const std::u16string& path, const std::u16string& name, ULONG type,
                            const std::vector<uint8_t>& data)
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    auto k = m_impl->Walk(m_impl->root, path, true, nullptr);
    k->Set(name, RegistryValue{type, data});
}

void RegistryHive::SetDword(const std::u16string& path, const std::u16string& name, ULONG value)
{
    std::vector<uint8_t> d(4);
    std::memcpy(d.data(), &value, 4);
    SetValue(path, name, REG_DWORD, d);
}

void RegistryHive::SetString(const std::u16string& path, const std::u16string& name, const std::u16string& value)
{
    std::vector<uint8_t> d((value.size() + 1) * 2, 0);
    std::memcpy(d.data(), value.data(), value.size() * 2);
    SetValue(path, name, REG_SZ, d);
}

namespace {
void MarkDeleted(Key& top)
{
    std::vector<Key*> pending{&top};
    while (!pending.empty()) {
        Key* k = pending.back();
        pending.pop_back();
        k->deleted = true;
        for (auto& [name, sub] : k->subkeys) {
            pending.push_back(sub.get());
        }
    }
}
}  // namespace

bool RegistryHive::DeleteKey(const std::u16string& path)
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    auto k = m_impl->Walk(m_impl->root, path, false, nullptr);
    if (!k || k->parent == nullptr) {
        return false;
    }
    MarkDeleted(*k);
    k->parent->subkeys.erase(Upper(k->name));
    return true;
}

bool RegistryHive::DeleteValue(const std::u16string& path, const std::u16string& name)
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    auto k = m_impl->Walk(m_impl->root, path, false, nullptr);
    if (!k) {
        return false;
    }
    return k->Erase(name);
}

std::vector<std::u16string> RegistryHive::ValueNames(const std::u16string& path) const
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    std::vector<std::u16string> out;
    if (auto k = m_impl->Walk(m_impl->root, path, false, nullptr)) {
        for (const auto& [n, v] : k->values) {
            out.push_back(n);
        }
    }
    return out;
}

std::vector<std::u16string> RegistryHive::SubKeyNames(const std::u16string& path) const
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    std::vector<std::u16string> out;
    if (auto k = m_impl->Walk(m_impl->root, path, false, nullptr)) {
        for (const auto& [n, child] : k->subkeys) {
            out.push_back(child->name);
        }
    }
    return out;
}

std::string RegistryHive::Export(const std::u16string& underPath) const
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    std::ostringstream out;
    if (auto k = m_impl->Walk(m_impl->root, underPath, false, nullptr)) {
        m_impl->Export(k.get(), out);
    }
    return out.str();
}

namespace {

// A number of the text form in the given base, the whole of text, within max; false for anything else.
bool ParseNumber(const std::string& text, int base, ULONG max, ULONG* value)
{
    if (text.empty() || text.size() > 10) {
        return false;
    }
    unsigned long long v = 0;
    for (char c : text) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
        if (digit >= base) {
            return false;
        }
        v = v * base + static_cast<unsigned>(digit);
    }
    if (v > max) {
        return false;
    }
    *value = static_cast<ULONG>(v);
    return true;
}

// The largest registry file the machine loads.
constexpr std::uintmax_t kMaxRegistryFile = 16u << 20;

// Windows' own bounds: a key name of 255 characters, a tree 512 levels deep, a value name of 16383 characters.
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxDepth = 512;
constexpr size_t kMaxValueName = 16383;

// Whether a section's path names a key the hive keeps and saves again: \Registry or a key below it, within the
// bounds of names and depth; false with the reason.
bool KeepablePath(std::u16string_view path, std::string* why)
{
    size_t depth = 0;
    bool first = true;
    for (size_t at = 0; at <= path.size();) {
        size_t end = path.find(u'\\', at);
        if (end == std::u16string_view::npos) {
            end = path.size();
        }
        const std::u16string_view part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty()) {
            if (first && end == 0) {
                continue;  // the leading separator
            }
            *why = "a key path with an empty name in it";
            return false;
        }
        if (first && (path[0] != u'\\' || !SameName(part, u"Registry"))) {
            *why = "a key outside \\Registry (the machine keeps and saves only keys below it)";
            return false;
        }
        first = false;
        if (part.size() > kMaxKeyName) {
            *why = "a key name longer than " + std::to_string(kMaxKeyName) + " characters";
            return false;
        }
        if (++depth > kMaxDepth) {
            *why = "a key nested deeper than " + std::to_string(kMaxDepth) + " levels";
            return false;
        }
    }
    if (first) {
        *why = "a key outside \\Registry (the machine keeps and saves only keys below it)";
        return false;
    }
    return true;
}

}  // namespace

bool RegistryHive::Import(const std::string& text, std::string* error)
{
    // Every line is parsed before anything is applied: a text that does not parse changes nothing. Each section
    // keeps its values, so that applying walks to each key once, whatever the count of its values.
    struct Section {
        std::u16string path;
        std::vector<std::pair<std::u16string, RegistryValue>> values;
    };
    std::vector<Section> sections;
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    auto fail = [&](const std::string& why) {
        if (error != nullptr) {
            *error = "line " + std::to_string(lineNo) + ": " + why;
        }
        return false;
    };
    while (std::getline(in, line)) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == ';' || line[0] == '#') {
            continue;
        }
        if (line[0] == '[') {
            if (line.back() != ']' || line.size() < 3) {
                return fail("a section without its closing bracket or its path");
            }
            sections.push_back({ToU16(line.substr(1, line.size() - 2)), {}});
            std::string why;
            if (!KeepablePath(sections.back().path, &why)) {
                return fail(why);
            }
            continue;
        }
        if (sections.empty() || line[0] != '"') {
            return fail("a value outside a section or without a quoted name");
        }
        size_t close = line.find("\"=", 1);
        if (close == std::string::npos) {
            return fail("a value without \"=");
        }
        std::u16string name = ToU16(line.substr(1, close - 1));
        if (name.size() > kMaxValueName) {
            return fail("a value name longer than " + std::to_string(kMaxValueName) + " characters");
        }
        RegistryValue value;
        const std::string rest = line.substr(close + 2);
        if (rest.rfind("sz:", 0) == 0) {
            const std::u16string s = ToU16(rest.substr(3));
            value.type = REG_SZ;
            value.data.assign((s.size() + 1) * 2, 0);
            std::memcpy(value.data.data(), s.data(), s.size() * 2);
        } else if (rest.rfind("dword:", 0) == 0) {
            ULONG dword = 0;
            if (rest.size() > 6 + 8 || !ParseNumber(rest.substr(6), 16, 0xFFFFFFFFu, &dword)) {
                return fail("a dword that is not 1 to 8 hex digits: '" + rest.substr(6) + "'");
            }
            value.type = REG_DWORD;
            for (int i = 0; i < 4; ++i) {
                value.data.push_back(static_cast<uint8_t>(dword >> (8 * i)));
            }
        } else if (rest.rfind("hex(", 0) == 0) {
            size_t p = rest.find("):");
            if (p == std::string::npos || !ParseNumber(rest.substr(4, p - 4), 10, 0xFFFFFFFFu, &value.type)) {
                return fail("a hex value without a decimal type");
            }
            std::istringstream bs(rest.substr(p + 2));
            std::string b;
            while (std::getline(bs, b, ',')) {
                ULONG byte = 0;
                if (b.size() > 2 || !ParseNumber(b, 16, 0xFF, &byte)) {
                    return fail("a byte that is not 1 or 2 hex digits: '" + b + "'");
                }
                value.data.push_back(static_cast<uint8_t>(byte));
            }
        } else {
            return fail("an unknown value form");
        }
        sections.back().values.emplace_back(std::move(name), std::move(value));
    }
    std::lock_guard<std::mutex> g(m_impl->lock);
    for (Section& section : sections) {
        auto k = m_impl->Walk(m_impl->root, section.path, true, nullptr);
        for (auto& [name, value] : section.values) {
            k->Set(name, std::move(value));
        }
    }
    return true;
}

bool RegistryHive::Save(const std::string& file, std::string* error) const
{
    // Written beside the file under a name of its own (runs that save the same file at once never share one) and
    // put in its place whole, so that a failed write leaves the old file. The file keeps its permissions; a new
    // one gets what the process's mask allows. A text that Load would refuse is not written.
    auto fail = [error](const std::string& why) {
        if (error != nullptr) {
            *error = why;
        }
        return false;
    };
    const std::string text = Export();
    if (text.size() > kMaxRegistryFile) {
        return fail("the registry's text would be " + std::to_string(text.size()) + " bytes, more than the " +
                    std::to_string(kMaxRegistryFile >> 20) + " MiB a machine loads");
    }
    // Every section must be one Load takes again (a key the driver made deeper than Windows allows is not).
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        std::string why;
        if (text[at] == '[' && end > at + 1 && !KeepablePath(ToU16(text.substr(at + 1, end - at - 2)), &why)) {
            return fail("it would hold " + why);
        }
        at = end + 1;
    }
    std::string next = file + ".XXXXXX";
    const int fd = ::mkstemp(next.data());
    if (fd < 0) {
        return fail("no file can be made beside it (" + std::string(std::strerror(errno)) + ")");
    }
    struct stat old {};
    mode_t mode;
    if (::stat(file.c_str(), &old) == 0) {
        mode = old.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    bool ok = ::fchmod(fd, mode) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(next.c_str(), file.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(next.c_str());
        return fail("it could not be written (" + why + ")");
    }
    return true;
}

bool RegistryHive::Load(const std::string& file, std::string* error)
{
    // Only a regular file of bounded size: a FIFO or a device would be waited on or read without end.
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (ec || !std::filesystem::is_regular_file(status) || std::filesystem::file_size(file, ec) > kMaxRegistryFile ||
        ec) {
        if (error != nullptr) {
            *error = std::filesystem::is_directory(status) ? "is a folder"
                     : ec || !std::filesystem::exists(status) ? "cannot be read"
                     : !std::filesystem::is_regular_file(status) ? "is not a regular file"
                                                                 : "is larger than 16 MiB";
        }
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (error != nullptr) {
            *error = "cannot be read";
        }
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return Import(ss.str(), error);
}

}  // namespace platform

// ---- the Zw calls ----

using namespace platform;
using namespace platform::detail;

namespace {

struct KeyHandle {
    std::shared_ptr<Key> key;
};

std::u16string NameOf(PCUNICODE_STRING s)
{
    if (s == nullptr || s->Buffer == nullptr) {
        return {};
    }
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

std::shared_ptr<Key> KeyOf(HANDLE h)
{
    ObjectKind kind;
    std::shared_ptr<void> payload;
    if (!LookupHandle(h, &kind, nullptr, &payload) || kind != ObjectKind::Key) {
        return nullptr;
    }
    auto k = std::static_pointer_cast<KeyHandle>(payload)->key;
    return k && !k->deleted ? k : nullptr;
}

NTSTATUS OpenOrCreate(PHANDLE KeyHandleOut, POBJECT_ATTRIBUTES oa, bool create, PULONG disposition,
                      const void* caller)
{
    if (KeyHandleOut == nullptr || oa == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        Violate(verifier::Violation::PagedAtDispatch, create ? "ZwCreateKey" : "ZwOpenKey",
                nullptr, 0, "registry access above PASSIVE_LEVEL");
    }
    auto& impl = Hive().impl();
    std::lock_guard<std::mutex> g(impl.lock);
    std::shared_ptr<Key> base;
    std::u16string path = NameOf(oa->ObjectName);
    if (oa->RootDirectory != nullptr) {
        base = KeyOf(oa->RootDirectory);
        if (!base) {
            return STATUS_INVALID_HANDLE;
        }
    } else {
        if (path.empty() || path[0] != u'\\') {
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        }
        base = impl.root;
    }
    bool created = false;
    std::shared_ptr<Key> k;
    if (create) {
        // Only the last component may be created: its parent must exist.
        const auto [parentPath, last] = SplitLast(path);
        auto parent = impl.Walk(base, parentPath, false, nullptr);
        if (!parent) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        k = last.empty() ? parent : impl.Walk(parent, last, true, &created);
    } else {
        k = impl.Walk(base, path, false, nullptr);
        if (!k) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
    }
    if (disposition != nullptr) {
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    *KeyHandleOut = CreateHandle(ObjectKind::Key, nullptr, std::make_shared<KeyHandle>(KeyHandle{k}), caller);
    return STATUS_SUCCESS;
}

// Writes one value-information record; answers the status of a query.
NTSTATUS FillValueInfo(const std::u16string& name, const RegistryValue& v, KEY_VALUE_INFORMATION_CLASS cls,
                       PVOID out, ULONG length, PULONG resultLength)
{
    ULONG nameBytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
    ULONG dataBytes = static_cast<ULONG>(v.data.size());
    ULONG fixed;
    ULONG needed;
    switch (cls) {
    case KeyValuePartialInformation:
        fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
        needed = fixed + dataBytes;
        break;
    case KeyValueBasicInformation:
        fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
        needed = fixed + nameBytes;
        break;
    case KeyValueFullInformation:
        fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        needed = ((fixed + nameBytes + 3) & ~3u) + dataBytes;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    if (resultLength != nullptr) {
        *resultLength = needed;
    }
    if (length < fixed) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto* bytes = static_cast<UCHAR*>(out);
    switch (cls) {
    case KeyValuePartialInformation: {
        auto* p = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(out);
        p->TitleIndex = 0;
        p->Type = v.type;
        p->DataLength = dataBytes;
        if (length < needed) {
            return STATUS_BUFFER_OVERFLOW;
        }
        if (dataBytes != 0) {
            std::memcpy(bytes + fixed, v.data.data(), dataBytes);
        }
        break;
    }
    case KeyValueBasicInformation: {
        auto* p = static_cast<KEY_VALUE_BASIC_INFORMATION*>(out);
        p->TitleIndex = 0;
        p->Type = v.type;
        p->NameLength = nameBytes;
        if (length < needed) {
            return STATUS_BUFFER_OVERFLOW;
        }
        std::memcpy(bytes + fixed, name.data(), nameBytes);
        break;
    }
    default: {
        auto* p = static_cast<KEY_VALUE_FULL_INFORMATION*>(out);
        p->TitleIndex = 0;
        p->Type = v.type;
        p->DataOffset = (fixed + nameBytes + 3) & ~3u;
        p->DataLength = dataBytes;
        p->NameLength = nameBytes;
        if (length < needed) {
            return STATUS_BUFFER_OVERFLOW;
        }
        std::memcpy(bytes + fixed, name.data(), nameBytes);
        if (dataBytes != 0) {
            std::memcpy(bytes + p->DataOffset, v.data.data(), dataBytes);
        }
        break;
    }
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES ObjectAttributes)
{
    return OpenOrCreate(KeyHandle, ObjectAttributes, false, nullptr, __builtin_return_address(0));
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES ObjectAttributes, ULONG, PUNICODE_STRING,
                     ULONG, PULONG Disposition)
{
    return OpenOrCreate(KeyHandle, ObjectAttributes, true, Disposition, __builtin_return_address(0));
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength)
{
    std::lock_guard<std::mutex> g(Hive().impl().lock);
    auto k = KeyOf(KeyHandle);
    if (!k) {
        return STATUS_INVALID_HANDLE;
    }
    std::u16string name = NameOf(ValueName);
    RegistryValue* v = k->Find(name);
    if (v == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return FillValueInfo(name, *v, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG, ULONG Type, PVOID Data, ULONG DataSize)
{
    std::lock_guard<std::mutex> g(Hive().impl().lock);
    auto k = KeyOf(KeyHandle);
    if (!k) {
        return STATUS_INVALID_HANDLE;
    }
    if (DataSize > 0 && Data == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string name = NameOf(ValueName);
    auto* bytes = static_cast<const uint8_t*>(Data);
    k->Set(name, RegistryValue{Type, std::vector<uint8_t>(bytes, bytes + DataSize)});
    return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
    std::lock_guard<std::mutex> g(Hive().impl().lock);
    auto k = KeyOf(KeyHandle);
    if (!k) {
        return STATUS_INVALID_HANDLE;
    }
    return k->Erase(NameOf(ValueName)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle)
{
    std::lock_guard<std::mutex> g(Hive().impl().lock);
    auto k = KeyOf(KeyHandle);
    if (!k || k->parent == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (!k->subkeys.empty()) {
        return STATUS_ACCESS_DENIED;
    }
    k->deleted = true;
    k->parent->subkeys.erase(Upper(k->name));
    return STATUS_SUCCESS;
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength)
{
    std::lock_guard<std::mutex> g(Hive().impl().lock);
    auto k = KeyOf(KeyHandle);
    if (!k) {
        return STATUS_INVALID_HANDLE;
    }
    if (KeyInformationClass != KeyBasicInformation) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Index >= k->subkeys.size()) {
        return STATUS_NO_MORE_ENTRIES;
    }
    auto it = k->subkeys.begin();
    std::advance(it, Index);
    const std::u16string& name = it->second->name;
    ULONG fixed = offsetof(KEY_BASIC_INFORMATION, Name);
    ULONG needed = fixed + static_cast<ULONG>(name.size() * sizeof(WCHAR));
    if (ResultLength != nullptr) {
        *ResultLength = needed;
    }
    if (Length < fixed) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto* p = static_cast<KEY_BASIC_INFORMATION*>(KeyInformation);
    p->LastWriteTime.QuadPart = 0;
    p->TitleIndex = 0;
    p->NameLength = static_cast<ULONG>(name.size() * sizeof(WCHAR));
    if (Length < needed) {
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(reinterpret_cast<UCHAR*>(p) + fixed, name.data(), p->NameLength);
    return STATUS_SUCCESS;
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
    std::lock_guard<std::mutex> g(Hive().impl().lock);
    auto k = KeyOf(KeyHandle);
    if (!k) {
        return STATUS_INVALID_HANDLE;
    }
    if (Index >= k->values.size()) {
        return STATUS_NO_MORE_ENTRIES;
    }
    const auto& [name, v] = k->values[Index];
    return FillValueInfo(name, v, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                    PULONG ResultLength)
{
    std::lock_guard<std::mutex> g(Hive().impl().lock);
    auto k = KeyOf(KeyHandle);
    if (!k) {
        return STATUS_INVALID_HANDLE;
    }
    if (KeyInformationClass == KeyBasicInformation) {
        // The key's own name, the last component of its path.
        ULONG fixed = offsetof(KEY_BASIC_INFORMATION, Name);
        ULONG nameBytes = static_cast<ULONG>(k->name.size() * sizeof(WCHAR));
        if (ResultLength != nullptr) {
            *ResultLength = fixed + nameBytes;
        }
        if (Length < fixed) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        auto* p = static_cast<KEY_BASIC_INFORMATION*>(KeyInformation);
        std::memset(p, 0, fixed);
        p->NameLength = nameBytes;
        if (Length < fixed + nameBytes) {
            return STATUS_BUFFER_OVERFLOW;
        }
        std::memcpy(reinterpret_cast<UCHAR*>(p) + fixed, k->name.data(), nameBytes);
        return STATUS_SUCCESS;
    }
    if (KeyInformationClass != KeyFullInformation) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG fixed = offsetof(KEY_FULL_INFORMATION, Class);
    if (ResultLength != nullptr) {
        *ResultLength = fixed;
    }
    if (Length < fixed) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto* p = static_cast<KEY_FULL_INFORMATION*>(KeyInformation);
    std::memset(p, 0, fixed);
    p->ClassOffset = MAXULONG;
    p->SubKeys = static_cast<ULONG>(k->subkeys.size());
    p->Values = static_cast<ULONG>(k->values.size());
    for (const auto& [n, c] : k->subkeys) {
        p->MaxNameLen = std::max<ULONG>(p->MaxNameLen, static_cast<ULONG>(c->name.size() * 2));
    }
    for (const auto& [n, v] : k->values) {
        p->MaxValueNameLen = std::max<ULONG>(p->MaxValueNameLen, static_cast<ULONG>(n.size() * 2));
        p->MaxValueDataLen = std::max<ULONG>(p->MaxValueDataLen, static_cast<ULONG>(v.data.size()));
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZwFlushKey(HANDLE KeyHandle) { return KeyOf(KeyHandle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE; }
