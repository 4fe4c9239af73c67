// The kernel pool: every allocation tracked by tag and pool type, with fault injection.
#include <cstdlib>
#include <map>

#include "kernel_private.h"

using namespace platform::detail;
using platform::verifier::Violation;

namespace {

constexpr size_t kHeader = 32;
constexpr UCHAR kFill = 0xCD;

struct PoolState {
    std::mutex lock;
    std::unordered_map<void*, platform::verifier::Allocation> live;
    uint64_t sequence = 0;
    uint64_t failAt = 0;  // sequence number to fail, 0 for none
    std::vector<ULONG> failTags;
    uint64_t failed = 0;
    ULONG lastFailedTag = 0;
};

PoolState& P()
{
    static PoolState p;
    return p;
}

bool IsPaged(POOL_TYPE t) { return (t & 1) != 0 && t != NonPagedPoolNx; }

PVOID Allocate(POOL_TYPE type, SIZE_T size, ULONG tag, const void* caller)
{
    KIRQL irql = CurrentIrql();
    if (IsPaged(type) && irql > APC_LEVEL) {
        Violate(Violation::PagedAtDispatch, "ExAllocatePoolWithTag", caller, tag,
                "paged pool allocated at IRQL " + std::to_string(irql));
    } else if (irql > DISPATCH_LEVEL) {
        Violate(Violation::IrqlMismatch, "ExAllocatePoolWithTag", caller, tag, "allocation above DISPATCH_LEVEL");
    }
    auto& p = P();
    {
        std::lock_guard<std::mutex> g(p.lock);
        uint64_t seq = ++p.sequence;
        bool fail = seq == p.failAt;
        for (ULONG t : p.failTags) {
            fail = fail || t == tag;
        }
        if (fail) {
            p.failed++;
            p.lastFailedTag = tag;
            return nullptr;
        }
    }
    if (size > (SIZE_T(1) << 40)) {
        return nullptr;
    }
    auto* raw = static_cast<UCHAR*>(std::malloc(kHeader + (size == 0 ? 1 : size)));
    if (raw == nullptr) {
        return nullptr;
    }
    void* user = raw + kHeader;
    std::memset(user, kFill, size);
    std::lock_guard<std::mutex> g(p.lock);
    p.live[user] = platform::verifier::Allocation{user, tag, static_cast<ULONG>(type), size, p.sequence};
    return user;
}

void Free(PVOID ptr, ULONG tag, bool checkTag, const void* caller)
{
    auto& p = P();
    platform::verifier::Allocation a{};
    bool known = false;
    {
        std::lock_guard<std::mutex> g(p.lock);
        auto it = p.live.find(ptr);
        if (it != p.live.end()) {
            known = true;
            a = it->second;
            if (!checkTag || a.tag == tag) {
                p.live.erase(it);
            }
        }
    }
    if (!known) {
        Violate(Violation::DoubleFree, "ExFreePoolWithTag", caller, tag,
                ptr == nullptr ? "NULL freed" : "memory freed that is not allocated (a double free or a foreign pointer)");
        return;
    }
    if (checkTag && a.tag != tag) {
        Violate(Violation::WrongTagFree, "ExFreePoolWithTag", caller, tag,
                "freed with tag '" + platform::verifier::TagText(tag) + "' but allocated with '" +
                    platform::verifier::TagText(a.tag) + "'");
        return;
    }
    if (IsPaged(static_cast<POOL_TYPE>(a.poolType)) && CurrentIrql() > APC_LEVEL) {
        Violate(Violation::PagedAtDispatch, "ExFreePoolWithTag", caller, a.tag,
                "paged pool freed at IRQL " + std::to_string(CurrentIrql()));
    }
    CheckFreedRange(ptr, a.size, a.tag, caller);
    std::memset(ptr, 0xDD, a.size);
    std::free(static_cast<UCHAR*>(ptr) - kHeader);
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    return Allocate(PoolType, NumberOfBytes, Tag, __builtin_return_address(0));
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
    return Allocate(PoolType, NumberOfBytes, POOL_TAG_NONE, __builtin_return_address(0));
}

void ExFreePoolWithTag(PVOID P, ULONG Tag) { Free(P, Tag, true, __builtin_return_address(0)); }

void ExFreePool(PVOID P) { Free(P, 0, false, __builtin_return_address(0)); }

namespace platform::verifier {

void FailAllocationNumber(uint64_t n)
{
    std::lock_guard<std::mutex> g(P().lock);
    P().failAt = n == 0 ? 0 : P().sequence + n;
}

void FailTag(ULONG tag)
{
    std::lock_guard<std::mutex> g(P().lock);
    P().failTags.push_back(tag);
}

void ClearFaults()
{
    std::lock_guard<std::mutex> g(P().lock);
    P().failAt = 0;
    P().failTags.clear();
}

uint64_t AllocationCount()
{
    std::lock_guard<std::mutex> g(P().lock);
    return P().sequence;
}

uint64_t FailedAllocations()
{
    std::lock_guard<std::mutex> g(P().lock);
    return P().failed;
}

ULONG LastFailedTag()
{
    std::lock_guard<std::mutex> g(P().lock);
    return P().lastFailedTag;
}

std::vector<Allocation> LiveAllocations()
{
    std::lock_guard<std::mutex> g(P().lock);
    std::map<uint64_t, Allocation> ordered;
    for (auto& [ptr, a] : P().live) {
        ordered[a.sequence] = a;
    }
    std::vector<Allocation> out;
    for (auto& [seq, a] : ordered) {
        out.push_back(a);
    }
    return out;
}

std::string TagText(ULONG tag)
{
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        if (c == 0) {
            s += "\\0";
        } else if (c >= 32 && c < 127) {
            s += c;
        } else {
            s += '?';
        }
    }
    return s;
}

std::string LeakReport()
{
    std::string out;
    for (const Allocation& a : LiveAllocations()) {
        out += "tag '" + TagText(a.tag) + "' pool " + std::to_string(a.poolType) + " " + std::to_string(a.size) +
               " bytes #" + std::to_string(a.sequence) + "\n";
    }
    return out;
}

size_t CheckLeaks(const char* when)
{
    auto live = LiveAllocations();
    for (const Allocation& a : live) {
        Violate(Violation::Leak, when, nullptr, a.tag,
                std::to_string(a.size) + " bytes of pool " + std::to_string(a.poolType) + " still allocated (#" +
                    std::to_string(a.sequence) + ")");
    }
    return live.size();
}

}  // namespace platform::verifier
