// Lock order: every spin lock, queued spin lock, fast mutex and kernel mutex a thread takes is recorded against
// the locks it already holds. A pair of locks taken in both orders is a deadlock waiting for the wrong timing,
// reported the first time the second order is seen, whether or not the threads met this time.
#include <atomic>
#include <map>
#include <set>
#include <type_traits>

#include "../kernel/kernel_private.h"

namespace platform::detail {

namespace {

struct Held {
    const void* lock;
    LockKind kind;
    const void* place;  // the code that took it
    unsigned count;     // a kernel mutex is recursive for its owner
};

// The first time one lock was taken while another was held.
struct Edge {
    const void* heldPlace;   // where the outer lock had been taken
    const void* takenPlace;  // where the inner one was taken under it
};

struct Node {
    LockKind kind;
    std::map<uintptr_t, Edge> after;  // locks taken while this one was held
    std::set<uintptr_t> before;       // locks held while this one was taken
};

struct Graph {
    std::mutex lock;
    std::map<uintptr_t, Node> nodes;
    std::set<std::pair<uintptr_t, uintptr_t>> reported;
};

Graph& G()
{
    static Graph g;
    return g;
}

// Changes whenever orders leave the graph (freed memory, a reset): what a thread remembers of it is then void.
std::atomic<uint64_t> g_generation{1};

// The orders this thread has already put into the graph, so that a lock taken again in a known order (every
// pass of a stream takes the same pairs) neither waits for the graph's lock nor searches it. A pair once in the
// graph stays there until its memory is freed, which changes the generation; an inversion is found when its
// second order is new, so a known order has nothing left to report. Direct-mapped: a collision only costs a
// visit to the graph.
struct KnownOrders {
    static constexpr unsigned kSlots = 128;
    struct Slot {
        uintptr_t outer;
        uintptr_t inner;  // with both locks' kinds in its low bits (locks are at least 4-byte aligned)
    };
    uint64_t generation;
    Slot slots[kSlots];

    static uintptr_t Key(const void* inner, LockKind innerKind, LockKind outerKind)
    {
        return reinterpret_cast<uintptr_t>(inner) ^ (static_cast<uintptr_t>(innerKind) << 56) ^
               (static_cast<uintptr_t>(outerKind) << 60);
    }
    static unsigned SlotOf(uintptr_t outer, uintptr_t innerKey)
    {
        const uint64_t h = (outer ^ (innerKey * 0x9E3779B97F4A7C15ull)) * 0xFF51AFD7ED558CCDull;
        return static_cast<unsigned>(h >> 57) & (kSlots - 1);
    }
    // Forgets everything when the graph lost orders since this thread last looked.
    void Refresh()
    {
        const uint64_t now = g_generation.load(std::memory_order_acquire);
        if (generation != now) {
            *this = KnownOrders{};
            generation = now;
        }
    }
    bool Knows(const void* outer, LockKind outerKind, const void* inner, LockKind innerKind) const
    {
        const uintptr_t o = reinterpret_cast<uintptr_t>(outer);
        const uintptr_t i = Key(inner, innerKind, outerKind);
        const Slot& slot = slots[SlotOf(o, i)];
        return slot.outer == o && slot.inner == i;
    }
    void Learn(const void* outer, LockKind outerKind, const void* inner, LockKind innerKind)
    {
        const uintptr_t o = reinterpret_cast<uintptr_t>(outer);
        const uintptr_t i = Key(inner, innerKind, outerKind);
        slots[SlotOf(o, i)] = Slot{o, i};
    }
};
static_assert(std::is_trivially_default_constructible_v<KnownOrders>);

// The locks the calling thread holds, innermost last; deeper nesting than this is not a driver's.
constexpr unsigned kMaxHeld = 64;
struct HeldLocks {
    unsigned count;
    Held locks[kMaxHeld];
    Held* begin() { return locks; }
    Held* end() { return locks + count; }
};

thread_local HeldLocks t_held;
thread_local KnownOrders t_known;

const char* KindName(LockKind kind)
{
    switch (kind) {
    case LockKind::SpinLock: return "spin lock";
    case LockKind::QueuedSpinLock: return "queued spin lock";
    case LockKind::FastMutex: return "fast mutex";
    case LockKind::Mutex: return "mutex";
    case LockKind::MachineLock: return "machine lock";
    }
    return "lock";
}

std::string Describe(LockKind kind, uintptr_t lock)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, " %#lx", static_cast<unsigned long>(lock));
    return KindName(kind) + std::string(buf);
}

}  // namespace

// True when every lock the thread holds was already recorded before `lock` in this thread's known orders.
bool AllOrdersKnown(const void* lock, LockKind kind)
{
    t_known.Refresh();
    for (const Held& h : t_held) {
        if (!t_known.Knows(h.lock, h.kind, lock, kind)) {
            return false;
        }
    }
    return true;
}

void LockAcquired(const void* lock, LockKind kind, const void* place, bool waited)
{
    for (Held& h : t_held) {
        if (h.lock == lock) {
            h.count++;
            return;
        }
    }
    if (t_held.count == kMaxHeld) {
        Violate(verifier::Violation::LockOrder, KindName(kind), place, 0,
                "more than " + std::to_string(kMaxHeld) + " locks held by one thread");
        return;
    }
    std::vector<std::string> inversions;
    if (waited && t_held.count != 0 && !AllOrdersKnown(lock, kind)) {
        auto& g = G();
        auto inner = reinterpret_cast<uintptr_t>(lock);
        std::lock_guard<std::mutex> guard(g.lock);
        // Read under the graph's lock: orders learned now belong to the graph as it is now.
        t_known.Refresh();
        Node& innerNode = g.nodes[inner];
        innerNode.kind = kind;
        for (const Held& h : t_held) {
            auto outer = reinterpret_cast<uintptr_t>(h.lock);
            Node& outerNode = g.nodes[outer];
            outerNode.kind = h.kind;
            auto reverse = innerNode.after.find(outer);
            if (reverse != innerNode.after.end() && g.reported.insert({std::min(outer, inner), std::max(outer, inner)}).second) {
                inversions.push_back(
                    Describe(kind, inner) + " taken in " + CallerName(place) + " while " + Describe(h.kind, outer) +
                    " (taken in " + CallerName(h.place) + ") is held; the opposite order was taken in " +
                    CallerName(reverse->second.takenPlace) + ", which took the " + KindName(h.kind) + " while the " +
                    KindName(kind) + " (taken in " + CallerName(reverse->second.heldPlace) + ") was held");
            }
            if (outerNode.after.emplace(inner, Edge{h.place, place}).second) {
                innerNode.before.insert(outer);
            }
            t_known.Learn(h.lock, h.kind, lock, kind);
        }
    }
    t_held.locks[t_held.count++] = Held{lock, kind, place, 1};
    for (const std::string& text : inversions) {
        Violate(verifier::Violation::LockOrder, KindName(kind), place, 0, text);
    }
}

void LockReleased(const void* lock)
{
    for (unsigned i = t_held.count; i-- != 0;) {
        Held& h = t_held.locks[i];
        if (h.lock == lock) {
            if (--h.count == 0) {
                for (unsigned j = i + 1; j < t_held.count; ++j) {
                    t_held.locks[j - 1] = t_held.locks[j];
                }
                t_held.count--;
            }
            return;
        }
    }
}

bool HoldsLock(const void* lock)
{
    for (const Held& h : t_held) {
        if (h.lock == lock) {
            return true;
        }
    }
    return false;
}

void ForgetLocks(const void* begin, size_t size)
{
    auto& g = G();
    auto b = reinterpret_cast<uintptr_t>(begin);
    std::lock_guard<std::mutex> guard(g.lock);
    auto first = g.nodes.lower_bound(b);
    auto last = g.nodes.lower_bound(b + size);
    for (auto it = first; it != last; ++it) {
        for (auto& [inner, edge] : it->second.after) {
            auto n = g.nodes.find(inner);
            if (n != g.nodes.end()) {
                n->second.before.erase(it->first);
            }
        }
        for (uintptr_t outer : it->second.before) {
            auto n = g.nodes.find(outer);
            if (n != g.nodes.end()) {
                n->second.after.erase(it->first);
            }
        }
    }
    bool forgot = first != last;
    g.nodes.erase(first, last);
    for (auto it = g.reported.begin(); it != g.reported.end();) {
        bool inside = (it->first >= b && it->first < b + size) || (it->second >= b && it->second < b + size);
        forgot = forgot || inside;
        it = inside ? g.reported.erase(it) : std::next(it);
    }
    if (forgot) {
        g_generation.fetch_add(1, std::memory_order_release);
    }
}

void ForgetHeldLocks() { t_held.count = 0; }

void ResetLockOrder()
{
    auto& g = G();
    std::lock_guard<std::mutex> guard(g.lock);
    g.nodes.clear();
    g.reported.clear();
    g_generation.fetch_add(1, std::memory_order_release);
}

}  // namespace platform::detail
