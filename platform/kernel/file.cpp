// ZwCreateFile and ZwReadFile over the machine's Windows folder: "\SystemRoot\" names a real folder of the host
// (KernelOptions::systemRoot). Names compare without case, as on Windows; a name may not leave the folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "kernel_private.h"
#include "platform/file.h"

using namespace platform;
using namespace platform::detail;

namespace {

constexpr char16_t kSystemRootPrefix[] = u"\\SystemRoot\\";

// An open file of the Windows folder. Reads are served from a window of the file kept in memory, as the system's
// file cache serves them: a driver that reads a byte at a time costs a copy per read, not a trip to the host.
// The window is refilled from the host file when a read leaves it.
struct HostFile {
    static constexpr size_t kWindowBytes = 64 * 1024;

    int fd = -1;
    std::mutex lock;                   // one handle may be read from several threads
    std::unique_ptr<uint8_t[]> window;  // the file's bytes from windowStart on, windowBytes of them
    size_t windowBytes = 0;             // fewer than kWindowBytes: the window reaches the file's end
    int64_t windowStart = -1;           // -1: nothing read yet

    // Copies up to length bytes at offset into buffer: the count copied (0 at or past the end), -1 on a host error.
    ssize_t Read(void* buffer, size_t length, int64_t offset)
    {
        std::lock_guard<std::mutex> g(lock);
        if (length > kWindowBytes) {
            return ::pread(fd, buffer, length, static_cast<off_t>(offset));
        }
        const int64_t windowEnd = windowStart + static_cast<int64_t>(windowBytes);
        const bool inWindow = windowStart >= 0 && offset >= windowStart && offset <= windowEnd;
        const bool reachesEnd = windowBytes < kWindowBytes;
        if (!inWindow || (offset + static_cast<int64_t>(length) > windowEnd && !reachesEnd)) {
            if (!window) {
                window.reset(new uint8_t[kWindowBytes]);
            }
            const ssize_t n = ::pread(fd, window.get(), kWindowBytes, static_cast<off_t>(offset));
            if (n < 0) {
                windowStart = -1;
                windowBytes = 0;
                return -1;
            }
            windowStart = offset;
            windowBytes = static_cast<size_t>(n);
        }
        const size_t at = static_cast<size_t>(offset - windowStart);
        const size_t n = std::min(length, windowBytes - at);
        if (n != 0) {
            std::memcpy(buffer, window.get() + at, n);
        }
        return static_cast<ssize_t>(n);
    }

    ~HostFile()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

bool EqualNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The host path of a "\SystemRoot\" name, or a status saying why there is none. Only names of files directly in
// the Windows folder or its subfolders are served; "." and ".." components and empty components are refused.
NTSTATUS ResolveSystemRootName(const std::u16string& name, std::string* hostPath)
{
    const std::u16string prefix(kSystemRootPrefix);
    if (name.size() <= prefix.size()) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(name[i] < 0x80 ? name[i] : 0)) !=
            std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
    }
    Kernel* kernel = Kernel::Current();
    if (kernel == nullptr || kernel->Options().systemRoot.empty()) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    std::string path = kernel->Options().systemRoot;
    std::string component;
    std::u16string rest = name.substr(prefix.size());
    rest.push_back(u'\\');
    for (char16_t c : rest) {
        if (c != u'\\') {
            // Host file names here are 7-bit; anything else, a '/' or a NUL is not a name this folder holds.
            if (c == 0 || c >= 0x80 || c == u'/') {
                return STATUS_OBJECT_NAME_INVALID;
            }
            component.push_back(static_cast<char>(c));
            continue;
        }
        if (component.empty() || component == "." || component == "..") {
            return STATUS_OBJECT_NAME_INVALID;
        }
        // The entry as named, else found whatever its case.
        if (::access((path + "/" + component).c_str(), F_OK) == 0) {
            path += "/" + component;
            component.clear();
            continue;
        }
        DIR* dir = ::opendir(path.c_str());
        if (dir == nullptr) {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        std::string found;
        while (dirent* e = ::readdir(dir)) {
            if (EqualNoCase(e->d_name, component)) {
                found = e->d_name;
                break;
            }
        }
        ::closedir(dir);
        if (found.empty()) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        path += "/" + found;
        component.clear();
    }
    *hostPath = path;
    return STATUS_SUCCESS;
}

std::shared_ptr<HostFile> FileOf(HANDLE h)
{
    ObjectKind kind;
    std::shared_ptr<void> payload;
    if (!LookupHandle(h, &kind, nullptr, &payload) || kind != ObjectKind::DiskFile || !payload) {
        return nullptr;
    }
    return std::static_pointer_cast<HostFile>(std::move(payload));
}

void CheckPassive(const char* call)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        Violate(verifier::Violation::PagedAtDispatch, call, nullptr, 0, "file access above PASSIVE_LEVEL");
    }
}

}  // namespace

NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER, ULONG, ULONG ShareAccess,
                      ULONG CreateDisposition, ULONG CreateOptions, PVOID, ULONG)
{
    CheckPassive("ZwCreateFile");
    if (FileHandle == nullptr || ObjectAttributes == nullptr || ObjectAttributes->ObjectName == nullptr ||
        IoStatusBlock == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *FileHandle = nullptr;
    IoStatusBlock->Information = 0;
    NTSTATUS status = STATUS_SUCCESS;
    // The Windows folder is read-only for the driver: no creation, no writing.
    if (CreateDisposition != FILE_OPEN || (DesiredAccess & ~(GENERIC_READ | SYNCHRONIZE)) != 0 ||
        (CreateOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) == 0) {
        status = STATUS_ACCESS_DENIED;
    }
    if ((ShareAccess & FILE_SHARE_READ) == 0 && NT_SUCCESS(status)) {
        status = STATUS_SHARING_VIOLATION;
    }
    std::string hostPath;
    if (NT_SUCCESS(status)) {
        PCUNICODE_STRING n = ObjectAttributes->ObjectName;
        std::u16string name(n->Buffer, n->Buffer + n->Length / sizeof(WCHAR));
        status = ResolveSystemRootName(name, &hostPath);
    }
    int fd = -1;
    if (NT_SUCCESS(status)) {
        fd = ::open(hostPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        if (fd < 0) {
            status = STATUS_ACCESS_DENIED;
        } else if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
            status = STATUS_FILE_IS_A_DIRECTORY;
        } else if (!S_ISREG(st.st_mode)) {
            // A FIFO or a device node is not a file of the Windows folder.
            status = STATUS_ACCESS_DENIED;
        }
        if (!NT_SUCCESS(status) && fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    IoStatusBlock->Status = status;
    if (!NT_SUCCESS(status)) {
        IoStatusBlock->Information = status == STATUS_OBJECT_NAME_NOT_FOUND ? FILE_DOES_NOT_EXIST : 0;
        return status;
    }
    auto file = std::make_shared<HostFile>();
    file->fd = fd;
    *FileHandle = CreateHandle(ObjectKind::DiskFile, nullptr, file, __builtin_return_address(0));
    IoStatusBlock->Information = FILE_OPENED;
    return STATUS_SUCCESS;
}

NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                    ULONG Length, PLARGE_INTEGER ByteOffset, PULONG)
{
    CheckPassive("ZwReadFile");
    if (IoStatusBlock == nullptr || (Buffer == nullptr && Length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    IoStatusBlock->Information = 0;
    auto file = FileOf(FileHandle);
    if (!file) {
        IoStatusBlock->Status = STATUS_INVALID_HANDLE;
        return STATUS_INVALID_HANDLE;
    }
    // Without a byte offset a synchronous file reads at its current position; the driver always gives one.
    if (ByteOffset == nullptr || ByteOffset->QuadPart < 0) {
        IoStatusBlock->Status = STATUS_INVALID_PARAMETER;
        return STATUS_INVALID_PARAMETER;
    }
    ssize_t n = file->Read(Buffer, Length, ByteOffset->QuadPart);
    if (n < 0) {
        IoStatusBlock->Status = STATUS_UNSUCCESSFUL;
        return STATUS_UNSUCCESSFUL;
    }
    if (n == 0 && Length != 0) {
        IoStatusBlock->Status = STATUS_END_OF_FILE;
        return STATUS_END_OF_FILE;
    }
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = static_cast<ULONG_PTR>(n);
    return STATUS_SUCCESS;
}
