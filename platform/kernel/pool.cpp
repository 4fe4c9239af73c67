// The kernel pool: every allocation tracked by tag and pool type, with fault injection, special pool and low
// resources simulation.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <random>

#include "kernel_private.h"

// Special-pool pages are mapped by the pool itself, outside AddressSanitizer's heap: ASan sees them as plain
// accessible memory and leaves the checking to their inaccessible neighbours (a fault that ASan's signal handler
// reports with its stack). Its leak checker does not scan such mappings, so each live block is registered as a
// root region, or objects that only pool memory points to would look leaked.
#if defined(__SANITIZE_ADDRESS__)
#define POOL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POOL_UNDER_ASAN 1
#endif
#endif
#ifdef POOL_UNDER_ASAN
#include <sanitizer/lsan_interface.h>
#endif

using namespace platform::detail;
using platform::verifier::Violation;

namespace {

constexpr size_t kHeader = 32;
constexpr UCHAR kFill = 0xCD;
constexpr UCHAR kSlackFill = 0xAB;       // the bytes between a special-pool block's end and its page's end
constexpr size_t kSpecialAlignment = 16;
constexpr size_t kQuarantinePages = 16384;  // freed special-pool pages kept inaccessible (64 MB of address space)

// A special-pool block: its data pages followed by one inaccessible page.
struct SpecialBlock {
    UCHAR* base;
    size_t dataBytes;  // the data pages' length; the guard page follows
};

struct PoolState {
    std::mutex lock;
    std::unordered_map<void*, platform::verifier::Allocation> live;
    uint64_t sequence = 0;
    uint64_t failAt = 0;  // sequence number to fail, 0 for none
    std::vector<ULONG> failTags;
    uint64_t failed = 0;
    ULONG lastFailedTag = 0;
    bool special = false;
    std::unordered_map<void*, SpecialBlock> specialBlocks;  // live ones, by the address handed out
    std::deque<SpecialBlock> quarantine;                   // freed ones, oldest first
    size_t quarantinePages = 0;
    double lowResources = 0;  // probability of failing a driver allocation
    std::mt19937_64 random;
};

void ConfigureFromEnvironment(PoolState& p)
{
    const char* special = std::getenv("USBAUDIO_SPECIAL_POOL");
    p.special = special != nullptr && special[0] != '\0' && special[0] != '0';
    if (const char* low = std::getenv("USBAUDIO_LOW_RESOURCES")) {
        unsigned long long seed = 0;
        double probability = 0;
        if (std::sscanf(low, "%llu:%lf", &seed, &probability) == 2) {
            p.random.seed(seed);
            p.lowResources = probability;
        }
    }
}

PoolState& P()
{
    static PoolState* p = [] {
        auto* state = new PoolState;  // lives to the end: threads may free while the process exits
        ConfigureFromEnvironment(*state);
        return state;
    }();
    return *p;
}

size_t PageSize()
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// The machine's own pool tags: the platform's and the simulated machine's. They never fail on a random draw and
// stay in the ordinary pool.
constexpr ULONG kMachineTags[] = {
    MakePoolTag('I', 'r', 'p', ' '), MakePoolTag('I', 'o', 'S', 'b'), MakePoolTag('I', 'o', 'M', 'd'),
    MakePoolTag('I', 'o', 'W', 'i'), MakePoolTag('I', 'o', 'D', 'i'), MakePoolTag('P', 'c', 'S', 'g'),
    MakePoolTag('P', 'c', 'R', 'l'), MakePoolTag('P', 'c', 'P', 'n'), MakePoolTag('P', 'c', 'R', 'k'),
    MakePoolTag('P', 'c', 'T', 'p'), MakePoolTag('P', 'c', 'W', 'c'), MakePoolTag('K', 's', 'E', 'v'),
    MakePoolTag('U', 's', 'b', 'D'), MakePoolTag('S', 'i', 'm', 'B'),
};

// Under the pool lock: maps a block that ends at the end of its last data page, before an inaccessible page.
void* SpecialAllocate(PoolState& p, size_t size)
{
    size_t page = PageSize();
    size_t rounded = (std::max<size_t>(size, 1) + kSpecialAlignment - 1) / kSpecialAlignment * kSpecialAlignment;
    size_t dataBytes = (rounded + page - 1) / page * page;
    void* mapped = mmap(nullptr, dataBytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        return nullptr;
    }
    auto* base = static_cast<UCHAR*>(mapped);
    mprotect(base + dataBytes, page, PROT_NONE);
    UCHAR* user = base + dataBytes - rounded;
    std::memset(user + size, kSlackFill, rounded - size);
    p.specialBlocks[user] = SpecialBlock{base, dataBytes};
#ifdef POOL_UNDER_ASAN
    __lsan_register_root_region(user, size);
#endif
    return user;
}

// Under the pool lock: checks the slack after the block, makes its pages inaccessible and keeps them so for a
// while; answers false when something wrote past the block's end.
bool SpecialFree(PoolState& p, void* user, size_t size)
{
    auto it = p.specialBlocks.find(user);
    SpecialBlock block = it->second;
    p.specialBlocks.erase(it);
#ifdef POOL_UNDER_ASAN
    __lsan_unregister_root_region(user, size);
#endif
    bool intact = true;
    for (UCHAR* q = static_cast<UCHAR*>(user) + size; q < block.base + block.dataBytes; ++q) {
        intact = intact && *q == kSlackFill;
    }
    mprotect(block.base, block.dataBytes, PROT_NONE);
    p.quarantine.push_back(block);
    p.quarantinePages += block.dataBytes / PageSize() + 1;
    while (p.quarantinePages > kQuarantinePages && !p.quarantine.empty()) {
        SpecialBlock old = p.quarantine.front();
        p.quarantine.pop_front();
        p.quarantinePages -= old.dataBytes / PageSize() + 1;
        munmap(old.base, old.dataBytes + PageSize());
    }
    return intact;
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
    bool driver = !platform::verifier::IsMachineTag(tag);
    bool special;
    {
        std::lock_guard<std::mutex> g(p.lock);
        uint64_t seq = ++p.sequence;
        bool fail = seq == p.failAt;
        for (ULONG t : p.failTags) {
            fail = fail || t == tag;
        }
        if (driver && p.lowResources > 0) {
            fail = fail || std::uniform_real_distribution<double>(0, 1)(p.random) < p.lowResources;
        }
        if (fail) {
            p.failed++;
            p.lastFailedTag = tag;
            return nullptr;
        }
        special = driver && p.special;
    }
    if (size > (SIZE_T(1) << 40)) {
        return nullptr;
    }
    void* user;
    if (special) {
        std::lock_guard<std::mutex> g(p.lock);
        user = SpecialAllocate(p, size);
    } else {
        auto* raw = static_cast<UCHAR*>(std::malloc(kHeader + (size == 0 ? 1 : size)));
        user = raw != nullptr ? raw + kHeader : nullptr;
    }
    if (user == nullptr) {
        return nullptr;
    }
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
    ForgetLocks(ptr, a.size);
    bool overrun = false;
    {
        std::lock_guard<std::mutex> g(p.lock);
        if (p.specialBlocks.count(ptr) != 0) {
            overrun = !SpecialFree(p, ptr, a.size);
            ptr = nullptr;
        }
    }
    if (overrun) {
        Violate(Violation::PoolCorruption, "ExFreePoolWithTag", caller, a.tag,
                "something wrote past the end of a " + std::to_string(a.size) + "-byte block");
    }
    if (ptr != nullptr) {
        std::memset(ptr, 0xDD, a.size);
        std::free(static_cast<UCHAR*>(ptr) - kHeader);
    }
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

void SetSpecialPool(bool on)
{
    std::lock_guard<std::mutex> g(P().lock);
    P().special = on;
}

bool SpecialPool()
{
    std::lock_guard<std::mutex> g(P().lock);
    return P().special;
}

bool InSpecialPool(const void* address)
{
    auto a = reinterpret_cast<uintptr_t>(address);
    auto within = [a](const SpecialBlock& b) {
        auto base = reinterpret_cast<uintptr_t>(b.base);
        return a >= base && a < base + b.dataBytes + PageSize();
    };
    std::lock_guard<std::mutex> g(P().lock);
    for (const auto& [user, block] : P().specialBlocks) {
        if (within(block)) {
            return true;
        }
    }
    for (const SpecialBlock& block : P().quarantine) {
        if (within(block)) {
            return true;
        }
    }
    return false;
}

void SetLowResources(uint64_t seed, double probability)
{
    std::lock_guard<std::mutex> g(P().lock);
    P().random.seed(seed);
    P().lowResources = probability;
}

bool IsMachineTag(ULONG tag)
{
    for (ULONG t : kMachineTags) {
        if (t == tag) {
            return true;
        }
    }
    return false;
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
