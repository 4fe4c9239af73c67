// The kernel pool: every allocation tracked by tag and pool type, with fault injection, special pool and low
// resources simulation.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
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
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

using namespace platform::detail;
using platform::verifier::Violation;

namespace platform::detail {

size_t PageSize()
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

}  // namespace platform::detail

namespace {

constexpr size_t kHeader = 32;
constexpr UCHAR kFill = 0xCD;
constexpr UCHAR kSlackFill = 0xAB;       // the bytes of a page block's pages around the block itself
constexpr size_t kSpecialAlignment = 16;
constexpr size_t kQuarantinePages = 16384;  // freed page blocks kept inaccessible (64 MB of address space)
constexpr size_t kChunkPages = 262144;      // 1 GB of address space per shared-memory chunk
constexpr size_t kRecycledPages = 16384;    // freed page blocks' places kept mapped for reuse (64 MB)
constexpr size_t kHeldBlocks = 1024;        // freed ordinary blocks kept poisoned before the host heap has them
constexpr size_t kKeptFreePages = 32768;    // pages a chunk's free runs take back before it releases them (128 MB)

// A chunk of pages for page blocks: one shared-memory object mapped once here (the system view). A run of pages
// is a block's data pages and one guard page after them; free and guard pages are inaccessible. Freed pages keep
// their memory for a while: the next block over them writes to pages that are there, where pages given back
// would each be faulted in afresh (on a virtual machine that costs more than the rest of the allocation). Once
// the free runs have taken back a bound of pages, the memory of every free run is released at once, so a long
// run whose blocks land ever elsewhere does not keep all it touched. An ordinary (not special) block's run stays
// mapped when the block is freed, as the kernel keeps freed non-paged pages in its pool, and serves the next
// block of as many pages: no protection change and no fresh page to fault in on the way.
struct Chunk {
    int fd = -1;
    UCHAR* base = nullptr;
    size_t pages = 0;
    std::map<size_t, size_t> freeRuns;  // first page -> page count
    size_t returnedPages = 0;           // pages given back since the free runs' memory was last released
};

// A pool block in pages of its own: it ends at the end of its last data page (rounded to 16 bytes), the guard
// page follows. Special pool puts every driver block there; otherwise non-paged blocks of a page or more, as
// the kernel gives large blocks pages of their own.
struct PageBlock {
    Chunk* chunk;
    size_t firstPage;
    size_t dataPages;
    size_t size;
    bool special;
    unsigned views = 0;    // mappings of its pages into processes that exist now
    bool exposed = false;  // a process had a view: it may have written anywhere in its pages
};

struct PoolState {
    std::mutex lock;
    std::unordered_map<void*, platform::verifier::Allocation> live;
    uint64_t sequence = 0;
    uint64_t failAt = 0;  // sequence number to fail, 0 for none
    uint64_t driverSequence = 0;  // allocations the driver asked for (tags other than the machine's)
    uint64_t failDriverAt = 0;    // driver sequence number to fail, 0 for none
    std::vector<ULONG> failTags;
    uint64_t failed = 0;
    ULONG lastFailedTag = 0;
    bool special = false;
    std::vector<std::unique_ptr<Chunk>> chunks;
    std::map<uintptr_t, PageBlock> pageBlocks;  // live ones, by the address handed out
    std::deque<PageBlock> quarantine;           // freed ones, oldest first
    size_t quarantinePages = 0;
    size_t quarantineLimit = kQuarantinePages;
    // Accessible places for the next block of as many data pages: freed ordinary blocks' and, under
    // AddressSanitizer, special-pool places out of quarantine; by data pages.
    std::map<size_t, std::vector<PageBlock>> recycled;
    size_t recycledPages = 0;
    // Freed ordinary blocks (requests, the machine's own buffers) under AddressSanitizer, oldest first: each stays
    // poisoned until this many more have been freed, so a use of a request after it was freed is reported whether
    // or not the sanitizer keeps freed host memory aside itself (the fuzz binaries do not).
    std::deque<UCHAR*> held;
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

// The machine's own pool tags: the platform's and the simulated machine's (the KS layer's captured copies of a
// client's request buffers among them, as those are no allocation of the driver's). They never fail on a random
// draw and stay in the ordinary pool.
constexpr ULONG kMachineTags[] = {
    MakePoolTag('I', 'r', 'p', ' '), MakePoolTag('I', 'o', 'S', 'b'), MakePoolTag('I', 'o', 'M', 'd'),
    MakePoolTag('I', 'o', 'W', 'i'), MakePoolTag('I', 'o', 'D', 'i'), MakePoolTag('P', 'c', 'S', 'g'),
    MakePoolTag('P', 'c', 'R', 'l'), MakePoolTag('P', 'c', 'P', 'n'), MakePoolTag('P', 'c', 'R', 'k'),
    MakePoolTag('P', 'c', 'T', 'p'), MakePoolTag('P', 'c', 'W', 'c'), MakePoolTag('K', 's', 'E', 'v'),
    MakePoolTag('U', 's', 'b', 'D'), MakePoolTag('S', 'i', 'm', 'B'), MakePoolTag('P', 'c', 'I', 'o'),
};

UCHAR* PageAddress(const Chunk& c, size_t page) { return c.base + page * PageSize(); }

// Under the pool lock: a chunk of at least the given pages, or NULL when the host has no memory for it.
Chunk* NewChunk(PoolState& p, size_t pages)
{
    pages = std::max(pages, kChunkPages);
    size_t bytes = pages * PageSize();
    int fd = memfd_create("usbaudio-pool", MFD_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    void* base = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(bytes)) == 0) {
        base = mmap(nullptr, bytes, PROT_NONE, MAP_SHARED | MAP_NORESERVE, fd, 0);
    }
    if (base == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    auto chunk = std::make_unique<Chunk>();
    chunk->fd = fd;
    chunk->base = static_cast<UCHAR*>(base);
    chunk->pages = pages;
    chunk->freeRuns[0] = pages;
    p.chunks.push_back(std::move(chunk));
    return p.chunks.back().get();
}

// Under the pool lock: takes a run of pages (first fit).
bool TakeRun(PoolState& p, size_t pages, Chunk** chunk, size_t* first)
{
    auto fits = [pages](Chunk& c, size_t* at) {
        for (auto it = c.freeRuns.begin(); it != c.freeRuns.end(); ++it) {
            if (it->second >= pages) {
                *at = it->first;
                size_t rest = it->second - pages;
                c.freeRuns.erase(it);
                if (rest > 0) {
                    c.freeRuns[*at + pages] = rest;
                }
                return true;
            }
        }
        return false;
    };
    for (auto& c : p.chunks) {
        if (fits(*c, first)) {
            *chunk = c.get();
            return true;
        }
    }
    Chunk* fresh = NewChunk(p, pages);
    if (fresh == nullptr || !fits(*fresh, first)) {
        return false;
    }
    *chunk = fresh;
    return true;
}

// Under the pool lock: adds a run to the chunk's free runs, joined with free neighbours.
void JoinFreeRun(Chunk& c, size_t first, size_t pages)
{
    auto next = c.freeRuns.find(first + pages);
    if (next != c.freeRuns.end()) {
        pages += next->second;
        c.freeRuns.erase(next);
    }
    auto prev = c.freeRuns.lower_bound(first);
    if (prev != c.freeRuns.begin()) {
        --prev;
        if (prev->first + prev->second == first) {
            prev->second += pages;
            return;
        }
    }
    c.freeRuns[first] = pages;
}

// Under the pool lock: releases the memory of every free run of the chunk.
void ReleaseFreeMemory(Chunk& c)
{
    for (const auto& [first, pages] : c.freeRuns) {
        fallocate(c.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(first * PageSize()),
                  static_cast<off_t>(pages * PageSize()));
    }
    c.returnedPages = 0;
}

// Under the pool lock: gives a run back (already inaccessible), joined with free neighbours; its memory stays
// until the chunk's free runs have taken back their bound.
void ReturnRun(Chunk& c, size_t first, size_t pages)
{
    c.returnedPages += pages;
    JoinFreeRun(c, first, pages);
    if (c.returnedPages > kKeptFreePages) {
        ReleaseFreeMemory(c);
    }
}

// Special pool under AddressSanitizer keeps a freed block's pages mapped: they are poisoned instead of
// protected, which every instrumented access and every intercepted library call reports at once, and after the
// quarantine they serve the next block of as many pages, its guard page still in place. A change of page
// protection costs more than the rest of a device start on a virtual machine's page tables; poisoning costs
// nothing there. Pages a process had mapped are reused so too: a block reaches here only once no process maps
// it, and its next block fills the slack afresh.
// Under the pool lock: an accessible place kept for the next block of as many data pages.
void Keep(PoolState& p, const PageBlock& block)
{
    p.recycled[block.dataPages].push_back(block);
    p.recycledPages += block.dataPages + 1;
}

#ifdef POOL_UNDER_ASAN
bool Recycles(const PageBlock& block) { return block.special; }

void ShutPages(UCHAR* base, size_t bytes, const PageBlock& block)
{
    if (Recycles(block)) {
        ASAN_POISON_MEMORY_REGION(base, bytes);
    } else {
        mprotect(base, bytes, PROT_NONE);
    }
}

// Under the pool lock: a kept (poisoned, accessible) place given back to its chunk, inaccessible as a free run
// is.
void GiveBack(const PageBlock& block)
{
    UCHAR* base = PageAddress(*block.chunk, block.firstPage);
    const size_t bytes = block.dataPages * PageSize();
    ASAN_UNPOISON_MEMORY_REGION(base, bytes);  // the run's next block opens its pages without unpoisoning them
    mprotect(base, bytes, PROT_NONE);
    ReturnRun(*block.chunk, block.firstPage, block.dataPages + 1);
}

// Under the pool lock: a block's place leaving the quarantine. Kept places stay within the same bound as an
// ordinary block's: the largest go back first (sizes seldom asked for again, such as buffers a client sized),
// and a place that still does not fit goes back itself.
void Release(PoolState& p, const PageBlock& block)
{
    if (!Recycles(block)) {
        ReturnRun(*block.chunk, block.firstPage, block.dataPages + 1);
        return;
    }
    const size_t pages = block.dataPages + 1;
    while (p.recycledPages + pages > kRecycledPages && !p.recycled.empty()) {
        auto largest = std::prev(p.recycled.end());
        if (largest->first < block.dataPages) {
            break;
        }
        if (largest->second.empty()) {
            p.recycled.erase(largest);
            continue;
        }
        const PageBlock old = largest->second.back();
        largest->second.pop_back();
        p.recycledPages -= old.dataPages + 1;
        GiveBack(old);
    }
    if (p.recycledPages + pages > kRecycledPages) {
        GiveBack(block);
    } else {
        Keep(p, block);
    }
}
#else
void ShutPages(UCHAR* base, size_t bytes, const PageBlock&) { mprotect(base, bytes, PROT_NONE); }

void Release(PoolState&, const PageBlock& block) { ReturnRun(*block.chunk, block.firstPage, block.dataPages + 1); }
#endif

// Under the pool lock: a recycled place for a block of the given data pages, its pages opened again.
bool TakeRecycled(PoolState& p, size_t dataPages, Chunk** chunk, size_t* first)
{
    auto it = p.recycled.find(dataPages);
    if (it == p.recycled.end() || it->second.empty()) {
        return false;
    }
    const PageBlock& place = it->second.back();
    *chunk = place.chunk;
    *first = place.firstPage;
    it->second.pop_back();
    p.recycledPages -= dataPages + 1;
#ifdef POOL_UNDER_ASAN
    ASAN_UNPOISON_MEMORY_REGION(PageAddress(**chunk, *first), dataPages * PageSize());
#endif
    return true;
}

// Under the pool lock: a freed ordinary block's place, kept for reuse while the kept places stay within bounds
// (under AddressSanitizer poisoned: a use after free is reported although the pages stay accessible), else
// given back.
void Recycle(PoolState& p, const PageBlock& block, UCHAR* base)
{
    const size_t bytes = block.dataPages * PageSize();
    if (p.recycledPages + block.dataPages + 1 > kRecycledPages) {
        mprotect(base, bytes, PROT_NONE);
        ReturnRun(*block.chunk, block.firstPage, block.dataPages + 1);
        return;
    }
#ifdef POOL_UNDER_ASAN
    ASAN_POISON_MEMORY_REGION(base, bytes);
#endif
    Keep(p, block);
}

// Under the pool lock: a block at the end of its own data pages, before an inaccessible page.
void* PageAllocate(PoolState& p, size_t size, bool special)
{
    size_t page = PageSize();
    size_t rounded = (std::max<size_t>(size, 1) + kSpecialAlignment - 1) / kSpecialAlignment * kSpecialAlignment;
    size_t dataPages = (rounded + page - 1) / page;
    Chunk* chunk = nullptr;
    size_t first = 0;
    if (!TakeRecycled(p, dataPages, &chunk, &first)) {
        if (!TakeRun(p, dataPages + 1, &chunk, &first)) {
            return nullptr;
        }
        UCHAR* pages = PageAddress(*chunk, first);
        mprotect(pages, dataPages * page, PROT_READ | PROT_WRITE);
        // Every page of the run is about to be written (the fill): one call maps them all, where touching each
        // would fault it in on its own (on a virtual machine a fault costs many times a call).
        madvise(pages, dataPages * page, MADV_POPULATE_WRITE);
    }
    UCHAR* base = PageAddress(*chunk, first);
    UCHAR* user = base + dataPages * page - rounded;
    // The slack around the block; the block itself is filled by the caller.
    std::memset(base, kSlackFill, static_cast<size_t>(user - base));
    std::memset(user + size, kSlackFill, rounded - size);
    p.pageBlocks[reinterpret_cast<uintptr_t>(user)] = PageBlock{chunk, first, dataPages, size, special};
#ifdef POOL_UNDER_ASAN
    __lsan_register_root_region(user, size);
#endif
    return user;
}

// Whether every byte of [from, to) still holds the slack fill.
bool SlackIntact(const UCHAR* from, const UCHAR* to)
{
    // Compared a page at a time against a page of the fill: the library's comparison reads wide words, where a
    // loop of ours pays the address sanitizer's check on every word. The page of fill outlives every block (it
    // is never destroyed, so a block freed while the process exits still finds it).
    static const std::vector<UCHAR>& fill = *new std::vector<UCHAR>(PageSize(), kSlackFill);
    while (from < to) {
        const size_t n = std::min(static_cast<size_t>(to - from), fill.size());
        if (std::memcmp(from, fill.data(), n) != 0) {
            return false;
        }
        from += n;
    }
    return true;
}

// Under the pool lock: checks the pages around the block (unless a process had them mapped and could write
// there); a special block's pages become inaccessible and stay so for a while, an ordinary block's place is
// kept for reuse. Answers false when something wrote outside the block.
bool PageFree(PoolState& p, std::map<uintptr_t, PageBlock>::iterator it)
{
    auto* user = reinterpret_cast<UCHAR*>(it->first);
    PageBlock block = it->second;
    p.pageBlocks.erase(it);
#ifdef POOL_UNDER_ASAN
    __lsan_unregister_root_region(user, block.size);
#endif
    UCHAR* base = PageAddress(*block.chunk, block.firstPage);
    UCHAR* end = base + block.dataPages * PageSize();
    const bool intact = block.exposed || (SlackIntact(base, user) && SlackIntact(user + block.size, end));
    if (!block.special) {
        Recycle(p, block, base);
        return intact;
    }
    ShutPages(base, block.dataPages * PageSize(), block);
    p.quarantine.push_back(block);
    p.quarantinePages += block.dataPages + 1;
    while (p.quarantinePages > p.quarantineLimit && !p.quarantine.empty()) {
        PageBlock old = p.quarantine.front();
        p.quarantine.pop_front();
        p.quarantinePages -= old.dataPages + 1;
        Release(p, old);
    }
    return intact;
}

// An ordinary block's memory back to the host heap; under AddressSanitizer only once it has been held.
void HostFree([[maybe_unused]] PoolState& p, UCHAR* raw, [[maybe_unused]] size_t bytes)
{
#ifdef POOL_UNDER_ASAN
    ASAN_POISON_MEMORY_REGION(raw, bytes);
    std::lock_guard<std::mutex> g(p.lock);
    p.held.push_back(raw);
    if (p.held.size() <= kHeldBlocks) {
        return;
    }
    raw = p.held.front();
    p.held.pop_front();
#endif
    std::free(raw);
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
    bool ownPages;
    uint64_t seq;
    {
        std::lock_guard<std::mutex> g(p.lock);
        seq = ++p.sequence;
        bool fail = seq == p.failAt;
        if (driver) {
            fail = fail || ++p.driverSequence == p.failDriverAt;
        }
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
        ownPages = special || (driver && !IsPaged(type) && size >= PageSize());
    }
    if (size > (SIZE_T(1) << 40)) {
        return nullptr;
    }
    void* user;
    if (ownPages) {
        std::lock_guard<std::mutex> g(p.lock);
        user = PageAllocate(p, size, special);
    } else {
        auto* raw = static_cast<UCHAR*>(std::malloc(kHeader + (size == 0 ? 1 : size)));
        user = raw != nullptr ? raw + kHeader : nullptr;
    }
    if (user == nullptr) {
        return nullptr;
    }
    std::memset(user, kFill, size);
    std::lock_guard<std::mutex> g(p.lock);
    p.live[user] = platform::verifier::Allocation{user, tag, static_cast<ULONG>(type), size, seq};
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
    unsigned views = 0;
    {
        std::lock_guard<std::mutex> g(p.lock);
        auto it = p.pageBlocks.find(reinterpret_cast<uintptr_t>(ptr));
        if (it != p.pageBlocks.end()) {
            views = it->second.views;
            if (views == 0) {
                overrun = !PageFree(p, it);
            } else {
                // A process still sees these pages: they are never handed out again.
                p.pageBlocks.erase(it);
            }
            ptr = nullptr;
        }
    }
    if (overrun) {
        Violate(Violation::PoolCorruption, "ExFreePoolWithTag", caller, a.tag,
                "something wrote outside a " + std::to_string(a.size) + "-byte block");
    }
    if (views != 0) {
        Violate(Violation::UserMapping, "ExFreePoolWithTag", caller, a.tag,
                "a " + std::to_string(a.size) + "-byte block freed while " + std::to_string(views) +
                    " process mapping(s) of its pages exist");
    }
    if (ptr != nullptr) {
        std::memset(ptr, 0xDD, a.size);
        HostFree(p, static_cast<UCHAR*>(ptr) - kHeader, kHeader + (a.size == 0 ? 1 : a.size));
    }
}

}  // namespace

namespace platform::detail {

bool PoolPagesForView(const void* begin, size_t length, PoolPages* pages, std::string* errorText)
{
    auto& p = P();
    auto a = reinterpret_cast<uintptr_t>(begin);
    std::lock_guard<std::mutex> g(p.lock);
    auto it = p.pageBlocks.upper_bound(a);
    if (it != p.pageBlocks.begin()) {
        --it;
        PageBlock& block = it->second;
        if (a >= it->first && a - it->first <= block.size && length <= block.size - (a - it->first)) {
            uintptr_t firstPage = a & ~(uintptr_t(PageSize()) - 1);
            uintptr_t endPage = (a + length + PageSize() - 1) & ~(uintptr_t(PageSize()) - 1);
            auto chunkBase = reinterpret_cast<uintptr_t>(block.chunk->base);
            pages->fd = block.chunk->fd;
            pages->offset = static_cast<int64_t>(firstPage - chunkBase);
            pages->length = endPage - firstPage;
            pages->block = reinterpret_cast<const void*>(it->first);
            block.views++;
            block.exposed = true;
            return true;
        }
    }
    for (const auto& [user, allocation] : p.live) {
        auto u = reinterpret_cast<uintptr_t>(user);
        if (a >= u && a < u + std::max<size_t>(allocation.size, 1)) {
            *errorText = "a " + std::to_string(allocation.size) + "-byte pool block of tag '" +
                         platform::verifier::TagText(allocation.tag) +
                         "' shares its page with other blocks: a process that maps it reaches them";
            return false;
        }
    }
    *errorText = "the pages are not one live pool block";
    return false;
}

void PoolViewRemoved(const void* block)
{
    auto& p = P();
    std::lock_guard<std::mutex> g(p.lock);
    auto it = p.pageBlocks.find(reinterpret_cast<uintptr_t>(block));
    if (it != p.pageBlocks.end() && it->second.views > 0) {
        it->second.views--;
    }
}

}  // namespace platform::detail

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

void FailDriverAllocationNumber(uint64_t n)
{
    std::lock_guard<std::mutex> g(P().lock);
    P().failDriverAt = n == 0 ? 0 : P().driverSequence + n;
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
    P().failDriverAt = 0;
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
    auto within = [a](const PageBlock& b) {
        auto base = reinterpret_cast<uintptr_t>(PageAddress(*b.chunk, b.firstPage));
        return b.special && a >= base && a < base + (b.dataPages + 1) * PageSize();
    };
    std::lock_guard<std::mutex> g(P().lock);
    for (const auto& [user, block] : P().pageBlocks) {
        if (within(block)) {
            return true;
        }
    }
    for (const PageBlock& block : P().quarantine) {
        if (within(block)) {
            return true;
        }
    }
    return false;
}

void SetSpecialPoolQuarantine(size_t pages)
{
    std::lock_guard<std::mutex> g(P().lock);
    P().quarantineLimit = pages == 0 ? kQuarantinePages : pages;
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

uint64_t DriverAllocationCount()
{
    std::lock_guard<std::mutex> g(P().lock);
    return P().driverSequence;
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

size_t LiveAllocationCount(ULONG tag)
{
    if (tag == 0) {
        return LiveDriverPool().allocations;
    }
    std::lock_guard<std::mutex> g(P().lock);
    size_t count = 0;
    for (const auto& entry : P().live) {
        count += entry.second.tag == tag ? 1 : 0;
    }
    return count;
}

DriverPoolSummary LiveDriverPool()
{
    std::lock_guard<std::mutex> g(P().lock);
    DriverPoolSummary out;
    for (const auto& [ptr, a] : P().live) {
        if (!IsMachineTag(a.tag)) {
            ++out.allocations;
            out.bytes += a.size;
        }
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
