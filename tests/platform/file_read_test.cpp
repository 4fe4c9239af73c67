// Reading a file of the Windows folder through ZwReadFile: every read gives the file's bytes at its offset, whether
// it is served from what an earlier read brought in or from the host file, and the end of the file is where it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/file.h"
#include "support/kernel_fixture.h"
#include "support/windows_folder.h"

namespace {

class FileRead : public KernelTest {
protected:
    platform::KernelOptions Options() const override { return m_windows.Options(); }
    void TearDown() override
    {
        if (m_handle != nullptr) {
            ZwClose(m_handle);
        }
        KernelTest::TearDown();
    }

    void WriteFile(const std::vector<uint8_t>& bytes)
    {
        m_windows.Write("DATA.BIN", std::string(bytes.begin(), bytes.end()));
    }
    void Open()
    {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\SystemRoot\\DATA.BIN");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        IO_STATUS_BLOCK io{};
        ASSERT_EQ(ZwCreateFile(&m_handle, GENERIC_READ, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                               FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
                  STATUS_SUCCESS);
    }
    // Reads length bytes at offset: the status, with the bytes read in out.
    NTSTATUS Read(int64_t offset, ULONG length, std::vector<uint8_t>* out)
    {
        out->assign(length, 0xEE);
        IO_STATUS_BLOCK io{};
        LARGE_INTEGER at;
        at.QuadPart = offset;
        NTSTATUS status = ZwReadFile(m_handle, nullptr, nullptr, nullptr, &io, out->data(), length, &at, nullptr);
        out->resize(NT_SUCCESS(status) ? io.Information : 0);
        return status;
    }

    WindowsFolder m_windows;
    HANDLE m_handle = nullptr;
};

std::vector<uint8_t> Pattern(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>((i * 131 + i / 251) & 0xFF);
    }
    return bytes;
}

TEST_F(FileRead, EveryReadGivesTheBytesAtItsOffset)
{
    const std::vector<uint8_t> file = Pattern(200 * 1024 + 17);
    WriteFile(file);
    Open();
    std::vector<uint8_t> got;
    // One byte at a time front to back, as the settings reader reads.
    for (size_t i = 0; i < file.size(); ++i) {
        ASSERT_EQ(Read(static_cast<int64_t>(i), 1, &got), STATUS_SUCCESS) << i;
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0], file[i]) << i;
    }
    // Reads across a 64 KB edge, backwards, of several windows at once, short at the end.
    const struct {
        int64_t offset;
        ULONG length;
    } cases[] = {{65530, 12},  {131060, 40}, {70000, 5},         {10, 3},           {0, 150 * 1024},
                 {1000, 65536}, {65535, 65537}, {int64_t(file.size()) - 5, 64}, {int64_t(file.size()) - 1, 1}};
    for (const auto& c : cases) {
        ASSERT_EQ(Read(c.offset, c.length, &got), STATUS_SUCCESS) << c.offset;
        const size_t expected = std::min<size_t>(c.length, file.size() - static_cast<size_t>(c.offset));
        ASSERT_EQ(got.size(), expected) << c.offset;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), file.begin() + c.offset)) << c.offset;
    }
    // At and past the end.
    EXPECT_EQ(Read(static_cast<int64_t>(file.size()), 1, &got), STATUS_END_OF_FILE);
    EXPECT_EQ(Read(static_cast<int64_t>(file.size()) + 70000, 16, &got), STATUS_END_OF_FILE);
    ASSERT_EQ(Read(static_cast<int64_t>(file.size()) - 2, 1, &got), STATUS_SUCCESS);
    EXPECT_EQ(got[0], file[file.size() - 2]);
}

TEST_F(FileRead, AFileOpenedAgainReadsWhatItNowHolds)
{
    WriteFile(Pattern(100));
    Open();
    std::vector<uint8_t> got;
    ASSERT_EQ(Read(0, 1, &got), STATUS_SUCCESS);
    ZwClose(m_handle);
    m_handle = nullptr;

    const std::vector<uint8_t> shorter = {'a', 'b', 'c'};
    WriteFile(shorter);
    Open();
    ASSERT_EQ(Read(0, 10, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, shorter);
    EXPECT_EQ(Read(3, 1, &got), STATUS_END_OF_FILE);
    EXPECT_EQ(Read(0, 0, &got), STATUS_SUCCESS);
}

}  // namespace
