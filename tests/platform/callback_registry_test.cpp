// Kernel callback objects, the registry hive with its Zw calls and text form, and the string formatter.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/host/registry_hive.h"
#include "platform/kernel.h"
#include "platform/portcls.h"
#include "support/kernel_fixture.h"
#include "support/temp_folder.h"

class Callbacks : public KernelTest {};

namespace {
struct Counter {
    int order = 0;
    int seenAt = -1;
    int* sequence;
    static void Fn(PVOID ctx, PVOID a1, PVOID)
    {
        auto* c = static_cast<Counter*>(ctx);
        c->seenAt = (*c->sequence)++;
        c->order = static_cast<int>(reinterpret_cast<intptr_t>(a1));
    }
};

PCALLBACK_OBJECT Create(const char16_t* name)
{
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, name);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &n, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    PCALLBACK_OBJECT object = nullptr;
    EXPECT_EQ(ExCreateCallback(&object, &oa, TRUE, TRUE), STATUS_SUCCESS);
    return object;
}
}  // namespace

TEST_F(Callbacks, NotifyCallsEveryRegistrationInTurnAndNamesAreShared)
{
    PCALLBACK_OBJECT a = Create(u"\\Callback\\Test1");
    PCALLBACK_OBJECT b = Create(u"\\Callback\\TEST1");
    EXPECT_EQ(a, b) << "the same name opens the same object";
    int sequence = 0;
    Counter c1{0, -1, &sequence};
    Counter c2{0, -1, &sequence};
    PVOID r1 = ExRegisterCallback(a, Counter::Fn, &c1);
    PVOID r2 = ExRegisterCallback(a, Counter::Fn, &c2);
    ExNotifyCallback(a, reinterpret_cast<PVOID>(7), nullptr);
    EXPECT_EQ(c1.seenAt, 0);
    EXPECT_EQ(c2.seenAt, 1);
    EXPECT_EQ(c2.order, 7);
    ExUnregisterCallback(r1);
    ExNotifyCallback(a, nullptr, nullptr);
    EXPECT_EQ(c1.seenAt, 0);
    EXPECT_EQ(c2.seenAt, 2);
    ExUnregisterCallback(r2);
    ObDereferenceObject(b);
    ObDereferenceObject(a);
}

// Both the few registrations a stream has and a crowd beyond them are each called once, in order.
TEST_F(Callbacks, NotifyReachesEveryRegistrationOfAFewOrOfMany)
{
    for (int registrations : {1, 8, 9, 20}) {
        PCALLBACK_OBJECT object = Create(u"\\Callback\\Many");
        int sequence = 0;
        std::vector<Counter> counters(registrations, Counter{0, -1, &sequence});
        std::vector<PVOID> handles;
        for (Counter& c : counters) {
            handles.push_back(ExRegisterCallback(object, Counter::Fn, &c));
        }
        ExNotifyCallback(object, reinterpret_cast<PVOID>(3), nullptr);
        EXPECT_EQ(sequence, registrations);
        for (int i = 0; i < registrations; ++i) {
            EXPECT_EQ(counters[i].seenAt, i) << registrations << " registrations";
        }
        for (PVOID h : handles) {
            ExUnregisterCallback(h);
        }
        ObDereferenceObject(object);
    }
}

namespace {
struct Slow {
    KEVENT entered;
    KEVENT release;
    static void Fn(PVOID ctx, PVOID, PVOID)
    {
        auto* s = static_cast<Slow*>(ctx);
        KeSetEvent(&s->entered, 0, FALSE);
        KeWaitForSingleObject(&s->release, Executive, KernelMode, FALSE, nullptr);
    }
};
void NotifyThread(PVOID object)
{
    ExNotifyCallback(object, nullptr, nullptr);
}
void ReleaseLater(PVOID ctx)
{
    LARGE_INTEGER t;
    t.QuadPart = -1000000;  // 100 ms
    KeDelayExecutionThread(KernelMode, FALSE, &t);
    KeSetEvent(&static_cast<Slow*>(ctx)->release, 0, FALSE);
}
}  // namespace

TEST_F(Callbacks, UnregisterWaitsForAnInvocationStillRunning)
{
    PCALLBACK_OBJECT object = Create(u"\\Callback\\Slow");
    Slow s;
    KeInitializeEvent(&s.entered, NotificationEvent, FALSE);
    KeInitializeEvent(&s.release, NotificationEvent, FALSE);
    PVOID r = ExRegisterCallback(object, Slow::Fn, &s);
    HANDLE h1;
    HANDLE h2;
    PsCreateSystemThread(&h1, 0, nullptr, nullptr, nullptr, NotifyThread, object);
    KeWaitForSingleObject(&s.entered, Executive, KernelMode, FALSE, nullptr);
    PsCreateSystemThread(&h2, 0, nullptr, nullptr, nullptr, ReleaseLater, &s);
    int64_t t0 = kernel->Now();
    ExUnregisterCallback(r);
    EXPECT_GE(kernel->Now() - t0, 100 * 10000) << "it returned only after the running invocation ended";
    for (HANDLE h : {h1, h2}) {
        PVOID thread;
        ObReferenceObjectByHandle(h, 0, *PsThreadType, KernelMode, &thread, nullptr);
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
        ZwClose(h);
    }
    ObDereferenceObject(object);
}

class Registry : public KernelTest {};

TEST_F(Registry, ZwCallsOverTheHiveAndPartialInformation)
{
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"\\Registry\\Machine\\Software\\Test");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &path, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key;
    EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &oa), STATUS_OBJECT_NAME_NOT_FOUND);
    kernel->Registry().CreateKey(u"\\Registry\\Machine\\Software");
    ULONG disposition = 0;
    ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Value");
    UCHAR data[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_BINARY, data, sizeof data), STATUS_SUCCESS);

    UCHAR buffer[32];
    ULONG result = 0;
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, 8, &result), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, 14, &result), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(result, 18u);
    ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &result), STATUS_SUCCESS);
    auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    EXPECT_EQ(info->Type, static_cast<ULONG>(REG_BINARY));
    EXPECT_EQ(info->DataLength, 6u);
    EXPECT_EQ(info->Data[5], 6);
    ZwClose(key);

    auto v = kernel->Registry().GetValue(u"\\REGISTRY\\machine\\software\\test", u"VALUE");
    ASSERT_TRUE(v.has_value()) << "names are case-insensitive";
    EXPECT_EQ(v->data.size(), 6u);
}

TEST_F(Registry, SavesAndLoadsTheWholeHive)
{
    auto& hive = kernel->Registry();
    hive.SetDword(u"\\Registry\\Machine\\A", u"Dword", 0x1234);
    hive.SetString(u"\\Registry\\Machine\\A\\B", u"Text", u"héllo");
    hive.SetValue(u"\\Registry\\Machine\\A\\B", u"Bin", REG_BINARY, {0, 0xff, 7});
    const TempFolder folder("hive");
    std::string file = folder.File("hive.reg");
    ASSERT_TRUE(hive.Save(file));

    platform::RegistryHive loaded;
    std::string error;
    ASSERT_TRUE(loaded.Load(file, &error)) << error;
    EXPECT_EQ(loaded.Export(), hive.Export());
    auto text = loaded.GetValue(u"\\Registry\\Machine\\A\\B", u"Text");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->type, static_cast<ULONG>(REG_SZ));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text->data.data())), u"héllo");
    std::remove(file.c_str());

    EXPECT_FALSE(loaded.Import("\"orphan\"=dword:1\n", &error));
    EXPECT_NE(error.find("line 1"), std::string::npos);
}

namespace {

// The UTF-16 bytes of a text, with or without its terminator.
std::vector<uint8_t> Utf16(std::u16string_view s, bool terminator = true)
{
    std::vector<uint8_t> bytes((s.size() + (terminator ? 1 : 0)) * 2, 0);
    std::memcpy(bytes.data(), s.data(), s.size() * 2);
    return bytes;
}

}  // namespace

// Whatever names and values the hive holds are saved so that they load back the same: a line break, a quote, a
// backslash or a bracket in a key name, a value name or a text never starts a line of its own or changes one's
// form, an unpaired surrogate stays itself, and a text keeps its exact bytes (no terminator, one inside, an odd
// length).
TEST_F(Registry, EveryNameAndValueLoadsBackTheSame)
{
    const std::u16string injection = u"Evil\n[\\Registry\\Machine\\Injected]\n\"Pwned\"=dword:1";
    struct Case {
        std::u16string key;  // a key below \Registry\Machine\Awkward
        std::u16string name;
        ULONG type;
        std::vector<uint8_t> data;
    } cases[] = {
        {u"Text", u"Injection", REG_SZ, Utf16(injection)},
        {u"Text", u"LineBreaks", REG_SZ, Utf16(u"a\r\nb\rc")},
        {u"Text", u"UnicodeLineBreaks", REG_SZ, Utf16(u"c\x85" u"d\u2028e\u2029")},
        {u"Text", u"EndsInCarriageReturn", REG_SZ, Utf16(u"text\r")},
        {u"Text", u"Controls", REG_SZ, Utf16(u"\x01\x1b[31m\x7f\t")},
        {u"Text", u"LooksLikeAForm", REG_SZ, Utf16(u"x\"=dword:1 \\u0041 e\"y\"")},
        {u"Text", u"UnpairedSurrogates", REG_SZ, Utf16(u"\xD800x\xDC00\xDBFF")},
        {u"Text", u"NoTerminator", REG_SZ, Utf16(u"as the settings file writes", false)},
        {u"Text", u"NulInside", REG_SZ, Utf16(std::u16string(u"a\0b", 3))},
        {u"Text", u"TwoTerminators", REG_SZ, Utf16(std::u16string(u"a\0", 2))},
        {u"Text", u"OddLength", REG_SZ, {0x41, 0x00, 0x42}},
        {u"Text", u"NoBytes", REG_SZ, {}},
        {u"Text", u"Empty", REG_SZ, Utf16(u"")},
        {u"Text", u"Plain", REG_SZ, Utf16(u"h\u00e9llo \u266a \U0001D11E [x] \"q\" \\ ")},
        {u"Text", u"", REG_SZ, Utf16(u"the default value")},
        {u"Names", u"quote\"=and\\\"backslash\\", REG_DWORD, {1, 0, 0, 0}},
        {u"Names", u"line\n\"Pwned\"=dword:1", REG_DWORD, {2, 0, 0, 0}},
        {u"Names", u"e\"escaped-looking\"", REG_DWORD, {3, 0, 0, 0}},
        {u"Names", u"next\x85line\u2028", REG_DWORD, {3, 0, 0, 0}},
        {u"Names", u"\\u0041 plain\\", REG_DWORD, {4, 0, 0, 0}},
        {u"Names", std::u16string(u"nul\0inside", 10), REG_DWORD, {5, 0, 0, 0}},
        {u"Names", u"\xDC00\xD800", REG_DWORD, {6, 0, 0, 0}},
        {u"Names", u"[\\Registry\\Machine\\Injected]", REG_DWORD, {7, 0, 0, 0}},
        {u"Key\n[Injected]\n\"v\"=dword:1", u"v", REG_DWORD, {8, 0, 0, 0}},
        {u"Key\r", u"v", REG_DWORD, {9, 0, 0, 0}},
        {u"]Bracket[\"Quote\"]", u"v", REG_DWORD, {10, 0, 0, 0}},
        {u"e\"Key\"", u"v", REG_DWORD, {11, 0, 0, 0}},
        {u"Surrogate\xD800", u"v", REG_DWORD, {12, 0, 0, 0}},
        {std::u16string(u"Nul\0Key", 7), u"v", REG_DWORD, {13, 0, 0, 0}},
        {u"Data", u"Multi", REG_MULTI_SZ, Utf16(std::u16string(u"a\0b\nc\0\0", 7))},
        {u"Data", u"Binary", REG_BINARY, {0, 0xff, 0, 0x0a, 0x0d}},
        {u"Data", u"EmptyBinary", REG_BINARY, {}},
        {u"Data", u"ShortDword", REG_DWORD, {1, 2, 3}},
        {u"Data", u"AnyType", 0xFFFFFFFFu, {1}},
    };
    platform::RegistryHive hive;
    const std::u16string top = u"\\Registry\\Machine\\Awkward\\";
    for (const Case& c : cases) {
        hive.SetValue(top + c.key, c.name, c.type, c.data);
    }
    const TempFolder folder("awkward");
    const std::string file = folder.File("awkward.reg");
    std::string error;
    ASSERT_TRUE(hive.Save(file, &error)) << error;
    platform::RegistryHive loaded;
    ASSERT_TRUE(loaded.Load(file, &error)) << error;
    std::remove(file.c_str());

    // The same keys (nothing injected), each with the same values in the same order.
    EXPECT_EQ(loaded.SubKeyNames(u"\\Registry\\Machine"), std::vector<std::u16string>{u"Awkward"});
    EXPECT_EQ(loaded.SubKeyNames(top), hive.SubKeyNames(top));
    for (const std::u16string& key : hive.SubKeyNames(top)) {
        EXPECT_TRUE(loaded.SubKeyNames(top + key).empty()) << platform::ToU8(key);
        EXPECT_EQ(loaded.ValueNames(top + key), hive.ValueNames(top + key)) << platform::ToU8(key);
    }
    for (const Case& c : cases) {
        const auto v = loaded.GetValue(top + c.key, c.name);
        ASSERT_TRUE(v.has_value()) << platform::ToU8(c.key) << " " << platform::ToU8(c.name);
        EXPECT_EQ(v->type, c.type) << platform::ToU8(c.name);
        EXPECT_EQ(v->data, c.data) << platform::ToU8(c.key) << " " << platform::ToU8(c.name);
    }
    EXPECT_EQ(loaded.Export(), hive.Export());

    // No line break of any kind and no control character stands in the text but at the end of a line, and what
    // plain text carries stays readable as it is.
    const std::string text = hive.Export();
    for (char16_t c : platform::ToU16(text)) {
        EXPECT_TRUE(c == u'\n' || (c >= 0x20 && c != 0x7F && (c < 0x80 || c > 0x9F) && c != 0x2028 && c != 0x2029))
            << static_cast<unsigned>(c);
    }
    EXPECT_NE(text.find("\"Plain\"=sz:h\u00e9llo \u266a \U0001D11E [x] \"q\" \\ \n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"\\u0041 plain\\\"=dword:00000004\n"), std::string::npos) << text;
}

// Texts the current form was written in before names and texts could be escaped load as they always did: a
// backslash in a plain name is a backslash, a quote ends the name only before "=, a text keeps its tab.
TEST_F(Registry, PlainTextOfEarlierFilesLoadsAsBefore)
{
    platform::RegistryHive hive;
    std::string error;
    ASSERT_TRUE(hive.Import("; a comment\r\n[\\Registry\\Machine\\Old]x]\r\n\"a\\\"b\\u0041\"=sz:tab\there\r\n"
                            "\"q\"uote\"=dword:2\n\"\"=sz:\n",
                            &error))
        << error;
    const std::u16string key = u"\\Registry\\Machine\\Old]x";
    EXPECT_EQ(hive.ValueNames(key), (std::vector<std::u16string>{u"a\\\"b\\u0041", u"q\"uote", u""}));
    EXPECT_EQ(hive.GetValue(key, u"a\\\"b\\u0041")->data, Utf16(u"tab\there"));
    EXPECT_EQ(hive.GetValue(key, u"")->data, Utf16(u""));
}

// A text that does not parse names its line and changes nothing, whatever the broken number.
TEST_F(Registry, ImportOfABrokenTextChangesNothing)
{
    const char* head = "[\\Registry\\Machine\\Kept]\n\"good\"=dword:00000007\n";
    std::string deep = "[\\Registry";
    for (int i = 1; i < 512; ++i) {
        deep += "\\k";
    }
    struct Case {
        std::string line;
        const char* says;
    } cases[] = {
        {"\"a\"=dword:zz", "dword"},          {"\"a\"=dword:123456789", "dword"}, {"\"a\"=dword:", "dword"},
        {"\"a\"=hex(x):01", "type"},          {"\"a\"=hex(99999999999):01", "type"},
        {"\"a\"=hex(3):01,zz", "byte"},       {"\"a\"=hex(3):100", "byte"},       {"\"a\"=hex(3)01", "type"},
        {"[]", "section"},
        // Keys the hive would not save again, or Windows would not hold.
        {"[\\Other\\Key]", "outside \\Registry"},   {"[Registry\\Machine]", "outside \\Registry"},
        {"[\\Registryx\\Machine]", "outside"}, {"[\\Registry\\\\Machine]", "empty name"},
        {deep + "\\k\\k]", "deeper than 512 levels"},
        {"[\\Registry\\" + std::string(256, 'n') + "]", "longer than 255"},
        {"\"" + std::string(16384, 'v') + "\"=dword:1", "longer than 16383"},
        // Bytes that are not UTF-8 are never read as some other character.
        {"\"a\"=sz:\xff", "not valid UTF-8"},        {"\"\xc3(\"=dword:1", "not valid UTF-8"},
        {"[\\Registry\\\xed\xa0\x80]", "not valid UTF-8"}, {"\"a\"=sz:\xc0\xaf", "not valid UTF-8"},
        {"e\"\xf8\"=dword:1", "not valid UTF-8"},
        // Escaped names: only \\, \" and \u with four hex digits, a closing quote, then "=" or "]".
        {"e\"a\\q\"=dword:1", "escape"},            {"e\"a\\u12\"=dword:1", "escape"},
        {"e\"abc=dword:1", "closing quote"},       {"e\"abc\" =dword:1", "without \"="},
        {"[e\"\\\\Registry\\\\X\"", "closing bracket"}, {"[e\"\\\\Other\"]", "outside \\Registry"},
        {"[e\"\\\\Registry\\\\\\\\X\"]", "empty name"},
    };
    for (const Case& c : cases) {
        platform::RegistryHive hive;
        std::string error;
        EXPECT_FALSE(hive.Import(std::string(head) + c.line + "\n", &error)) << c.line;
        EXPECT_NE(error.find("line 3"), std::string::npos) << c.line << ": " << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.line << ": " << error;
        EXPECT_FALSE(hive.KeyExists(u"\\Registry\\Machine\\Kept")) << c.line;
    }
    // The deepest key Windows holds (512 levels) and the longest names load.
    platform::RegistryHive hive;
    std::string error;
    EXPECT_TRUE(hive.Import(deep + "]\n\"" + std::string(16383, 'v') + "\"=dword:1\n[\\Registry\\" +
                                std::string(255, 'n') + "]\n",
                            &error))
        << error;
    // Only regular files load: a folder is refused at once.
    const TempFolder folder("load");
    EXPECT_FALSE(hive.Load(folder.Path().string(), &error));
    EXPECT_EQ(error, "is a folder");
}

// A key of twenty thousand values: each is found by its name in any case and they enumerate in the order they
// were made, also after one in the middle goes. A chain of keys fifty thousand deep (the driver may make one
// through the Zw calls; freeing it by recursion overflows the stack) is exported, deleted and freed, and never
// saved as a text that would not load again (nor is a value name too long); nor is a text larger than a load
// takes.
TEST_F(Registry, ManyValuesAndDeepKeys)
{
    constexpr int kValues = 20000;
    std::string text = "[\\Registry\\Machine\\Many]\n";
    for (int i = 0; i < kValues; ++i) {
        text += "\"Value" + std::to_string(i) + "\"=dword:" + std::to_string(i % 10) + "\n";
    }
    text += "\"VALUE7\"=dword:9\n";  // the same name in other case: replaces the value, keeps its place
    platform::RegistryHive many;
    std::string error;
    ASSERT_TRUE(many.Import(text, &error)) << error;
    const std::u16string key = u"\\Registry\\Machine\\Many";
    ASSERT_TRUE(many.DeleteValue(key, u"value10000"));
    const auto names = many.ValueNames(key);
    ASSERT_EQ(names.size(), static_cast<size_t>(kValues - 1));
    EXPECT_EQ(names[7], u"Value7");
    EXPECT_EQ(names[9999], u"Value9999");
    EXPECT_EQ(names[10000], u"Value10001");
    for (int i : {0, 7, 9999, 10001, kValues - 1}) {
        const auto v = many.GetValue(key, u"vAlUe" + platform::ToU16(std::to_string(i)));
        ASSERT_TRUE(v.has_value()) << i;
        ULONG d = 0;
        std::memcpy(&d, v->data.data(), 4);
        EXPECT_EQ(d, i == 7 ? 9u : static_cast<ULONG>(i % 10)) << i;
    }
    EXPECT_FALSE(many.GetValue(key, u"Value10000").has_value());

    platform::RegistryHive deep;
    std::u16string path = u"\\Registry";
    for (int i = 0; i < 50000; ++i) {
        path += u"\\k";
    }
    deep.CreateKey(path);
    deep.SetDword(path, u"Leaf", 1);
    const std::string exported = deep.Export();
    EXPECT_EQ(exported.size(), std::string("[\\Registry]\n\"Leaf\"=dword:00000001\n\n").size() + 2 * 50000);
    const TempFolder folder("deep");
    const std::string file = folder.File("deep.reg");
    EXPECT_FALSE(deep.Save(file, &error));
    EXPECT_NE(error.find("deeper than 512 levels"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(deep.DeleteKey(u"\\Registry\\k\\k"));
    EXPECT_FALSE(deep.KeyExists(u"\\Registry\\k\\k\\k"));
    deep.CreateKey(path);  // freed with the hive

    // Nor is a value name longer than Windows holds.
    platform::RegistryHive named;
    named.SetDword(u"\\Registry\\Machine\\Named", std::u16string(16384, u'v'), 1);
    EXPECT_FALSE(named.Save(file, &error));
    EXPECT_NE(error.find("a value name longer than 16383 characters"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(file));

    // A value of 6 MiB is 18 MiB as text: more than a machine loads, so it is never saved.
    platform::RegistryHive large;
    large.SetValue(u"\\Registry\\Machine\\Large", u"Blob", REG_BINARY, std::vector<uint8_t>(6u << 20, 0xAB));
    EXPECT_FALSE(large.Save(file, &error));
    EXPECT_NE(error.find("more than the 16 MiB"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(Format, ConversionsTheDriverUses)
{
    WCHAR w[32];
    EXPECT_EQ(RtlStringCchPrintfW(w, 32, u"%sOut%02d", u"HP", 1), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(w), u"HPOut01");
    EXPECT_EQ(RtlStringCchPrintfW(w, 32, u"Unit%02d_%2d_%d", 5, 3, 1), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(w), u"Unit05_ 3_1");
    EXPECT_EQ(RtlStringCchPrintfW(w, 32, u"%ws|%S|%d", u"wide", "narrow", -12), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(w), u"wide|narrow|-12");
    EXPECT_EQ(RtlStringCchPrintfW(w, 6, u"%s", u"truncated"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(w), u"trunc");

    char a[64];
    int x = 0;
    EXPECT_EQ(RtlStringCchPrintfA(a, 64, "%s %ws %08X %p", "n", u"w", 0xBEEFu, static_cast<void*>(nullptr)), STATUS_SUCCESS);
    EXPECT_STREQ(a, "n w 0000BEEF 0000000000000000");
    (void)x;
}
