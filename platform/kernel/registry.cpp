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
#include "platform/host/host_files.h"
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

// The text form: sections "[path]", each followed by its values, one a line: "name"=sz:text, "name"=dword:XXXXXXXX
// or "name"=hex(N):aa,bb,... A path or a value name that is plain text is written as it is; any other is written
// escaped, e"..." with \\, \" and \uXXXX (for a code unit that cannot stand as itself), so that nothing a name
// holds can end its line or change the line's form. A REG_SZ is sz:text only when it is plain text with its one
// terminator; any other is written as its bytes, hex(1):.

// How many code units at s[at] stand as themselves in plain text (2 for a surrogate pair); 0 for a control
// character, a line break of any kind or a surrogate without its other half.
size_t PlainAt(std::u16string_view s, size_t at)
{
    const char16_t c = s[at];
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0xDC00 && c <= 0xDFFF)) {
        return 0;
    }
    if (c >= 0xD800 && c <= 0xDBFF) {
        return at + 1 < s.size() && s[at + 1] >= 0xDC00 && s[at + 1] <= 0xDFFF ? 2 : 0;
    }
    return 1;
}

// Whether s is plain text; a value name must also hold no quote to be written between quotes as it is.
bool Plain(std::u16string_view s, bool noQuote)
{
    for (size_t at = 0; at < s.size();) {
        const size_t n = PlainAt(s, at);
        if (n == 0 || (noQuote && s[at] == u'"')) {
            return false;
        }
        at += n;
    }
    return true;
}

// A path or a name as e"...": each code unit that cannot stand as itself as \uXXXX, a backslash and a quote after
// a backslash.
std::string Escaped(std::u16string_view s)
{
    std::string out = "e\"";
    for (size_t at = 0; at < s.size();) {
        const size_t n = PlainAt(s, at);
        if (n == 0) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(s[at]));
            out += code;
            ++at;
            continue;
        }
        if (s[at] == u'\\' || s[at] == u'"') {
            out += '\\';
        }
        out += ToU8(std::u16string(s.substr(at, n)));
        at += n;
    }
    return out + "\"";
}

constexpr const char* kNotUtf8 = "text that is not valid UTF-8";

// Reads an escaped string whose opening quote is at text[at]; *end is then just past its closing quote.
bool ReadEscaped(std::string_view text, size_t at, std::u16string* out, size_t* end, std::string* why)
{
    out->clear();
    size_t run = at + 1;  // the first byte not yet taken
    auto take = [&](size_t to) {
        std::u16string part;
        if (!ToU16Checked(text.substr(run, to - run), &part)) {
            *why = kNotUtf8;
            return false;
        }
        *out += part;
        return true;
    };
    for (size_t i = run; i < text.size();) {
        if (text[i] != '"' && text[i] != '\\') {
            ++i;
            continue;
        }
        if (!take(i)) {
            return false;
        }
        if (text[i] == '"') {
            *end = i + 1;
            return true;
        }
        ULONG unit = 0;
        if (i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
            *out += static_cast<char16_t>(text[i + 1]);
            i += 2;
        } else if (i + 6 <= text.size() && text[i + 1] == 'u' &&
                   ParseNumber(std::string(text.substr(i + 2, 4)), 16, 0xFFFF, &unit)) {
            *out += static_cast<char16_t>(unit);
            i += 6;
        } else {
            *why = "an escape other than \\\\, \\\" or \\u and four hex digits";
            return false;
        }
        run = i;
    }
    *why = "a quoted name without its closing quote";
    return false;
}

// A REG_SZ's text when the value is written as sz:text.
std::optional<std::u16string> PlainText(const RegistryValue& v)
{
    const size_t size = v.data.size();
    if (v.type != REG_SZ || size < 2 || size % 2 != 0 || v.data[size - 1] != 0 || v.data[size - 2] != 0) {
        return std::nullopt;
    }
    std::u16string s(size / 2 - 1, u'\0');
    std::memcpy(s.data(), v.data.data(), s.size() * 2);
    if (!Plain(s, false)) {
        return std::nullopt;  // a terminator before the last one is no plain text either
    }
    return s;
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

    // The text form of every key from top down, each before its subkeys and those in name order; without
    // recursion. With why, false and the reason at the first key or value that Import would not take again.
    static bool Export(const Key* top, std::ostringstream& out, std::string* why)
    {
        std::vector<const Key*> pending{top};
        while (!pending.empty()) {
            const Key* k = pending.back();
            pending.pop_back();
            if (!ExportKey(k, out, why)) {
                return false;
            }
            for (auto it = k->subkeys.rbegin(); it != k->subkeys.rend(); ++it) {
                pending.push_back(it->second.get());
            }
        }
        return true;
    }

    // A key's section: written when it holds values or nothing at all (a key with subkeys only comes back
    // with them, so that a written section's path covers every key above it).
    static bool ExportKey(const Key* k, std::ostringstream& out, std::string* why)
    {
        if (!k->values.empty() || k->subkeys.empty()) {
            const std::u16string path = PathOf(k);
            if (why != nullptr && !KeepablePath(path, why)) {
                return false;
            }
            out << "[" << (Plain(path, false) ? ToU8(path) : Escaped(path)) << "]\n";
            for (const auto& [name, v] : k->values) {
                if (why != nullptr && name.size() > kMaxValueName) {
                    *why = "a value name longer than " + std::to_string(kMaxValueName) + " characters";
                    return false;
                }
                out << (Plain(name, true) ? "\"" + ToU8(name) + "\"" : Escaped(name)) << "=";
                if (const auto text = PlainText(v)) {
                    out << "sz:" << ToU8(*text) << "\n";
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
        return true;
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
        Impl::Export(k.get(), out, nullptr);
    }
    return out.str();
}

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
        std::string why;
        if (line[0] == '[') {
            std::u16string path;
            size_t end = 0;
            if (line.rfind("[e\"", 0) == 0) {
                if (!ReadEscaped(line, 2, &path, &end, &why)) {
                    return fail(why);
                }
            } else if (line.size() >= 3 && line.back() == ']') {
                end = line.size() - 1;
                if (!ToU16Checked(std::string_view(line).substr(1, end - 1), &path)) {
                    return fail(kNotUtf8);
                }
            }
            if (end + 1 != line.size() || line[end] != ']') {
                return fail("a section without its closing bracket or its path");
            }
            if (!KeepablePath(path, &why)) {
                return fail(why);
            }
            sections.push_back({std::move(path), {}});
            continue;
        }
        if (sections.empty() || (line[0] != '"' && line.rfind("e\"", 0) != 0)) {
            return fail("a value outside a section or without a quoted name");
        }
        std::u16string name;
        size_t close = 0;  // where "=" stands after the name
        if (line[0] == 'e') {
            if (!ReadEscaped(line, 1, &name, &close, &why)) {
                return fail(why);
            }
            if (line.compare(close, 1, "=") != 0) {
                return fail("a value without \"=");
            }
        } else {
            // A plain name ends at the first "=: it holds no escapes (a backslash in it is a backslash).
            close = line.find("\"=", 1);
            if (close == std::string::npos) {
                return fail("a value without \"=");
            }
            if (!ToU16Checked(std::string_view(line).substr(1, close - 1), &name)) {
                return fail(kNotUtf8);
            }
            ++close;
        }
        if (name.size() > kMaxValueName) {
            return fail("a value name longer than " + std::to_string(kMaxValueName) + " characters");
        }
        RegistryValue value;
        const std::string rest = line.substr(close + 1);
        if (rest.rfind("sz:", 0) == 0) {
            std::u16string s;
            if (!ToU16Checked(std::string_view(rest).substr(3), &s)) {
                return fail(kNotUtf8);
            }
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
    std::string why;
    auto fail = [error](const std::string& reason) {
        if (error != nullptr) {
            *error = reason;
        }
        return false;
    };
    // Every key and value must be one Load takes again (a key the driver made deeper than Windows allows is not).
    std::ostringstream out;
    {
        std::lock_guard<std::mutex> g(m_impl->lock);
        auto k = m_impl->Walk(m_impl->root, u"\\Registry", false, nullptr);
        if (k && !Impl::Export(k.get(), out, &why)) {
            return fail("it would hold " + why);
        }
    }
    const std::string text = out.str();
    if (text.size() > kMaxRegistryFile) {
        return fail("the registry's text would be " + std::to_string(text.size()) + " bytes, more than the " +
                    std::to_string(kMaxRegistryFile >> 20) + " MiB a machine loads");
    }
    // A symbolic link is written through: the file it leads to in the end is replaced and the link stays a link.
    FilePlace place;
    if (const int unreachable = ResolvePlace(file, &place)) {
        return fail("it cannot be reached (" + std::string(std::strerror(unreachable)) + ")");
    }
    const std::string target = place.Path();
    const std::string where = place.leadsTo.empty() ? "it" : target + " (where its link leads)";
    TemporaryFile next;
    if (!next.Create(target)) {
        return fail("no file can be made beside " + where + " (" + std::string(std::strerror(errno)) + ")");
    }
    // A new file has what the process's mask allows (the temporary's own); one written over keeps its own.
    struct stat old {};
    bool ok = ::stat(target.c_str(), &old) != 0 || ::fchmod(next.Fd(), old.st_mode & 07777) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(next.Fd(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    ok = next.Close() && ok;
    if (!ok || !next.PutInPlace(target)) {
        const std::string reason = std::strerror(errno);
        const std::string left = next.Remove();
        return fail((place.leadsTo.empty() ? "it" : target) + " could not be written (" + reason + ")" +
                    (left.empty() ? "" : "; " + left));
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
    // A text editor may begin a UTF-8 file with a byte-order mark; the text starts after it.
    std::string text = ss.str();
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
        text.erase(0, 3);
    }
    return Import(text, error);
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
