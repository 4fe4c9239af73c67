// Lock order: every spin lock, queued spin lock, fast mutex and kernel mutex a thread takes is recorded against
// the locks it already holds. A pair of locks taken in both orders is a deadlock waiting for the wrong timing,
// reported the first time the second order is seen, whether or not the threads met this time.
#include <map>
#include <set>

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

thread_local std::vector<Held> t_held;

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

void LockAcquired(const void* lock, LockKind kind, const void* place, bool waited)
{
    for (Held& h : t_held) {
        if (h.lock == lock) {
            h.count++;
            return;
        }
    }
    std::vector<std::string> inversions;
    if (waited && !t_held.empty()) {
        auto& g = G();
        auto inner = reinterpret_cast<uintptr_t>(lock);
        std::lock_guard<std::mutex> guard(g.lock);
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
        }
    }
    t_held.push_back(Held{lock, kind, place, 1});
    for (const std::string& text : inversions) {
        Violate(verifier::Violation::LockOrder, KindName(kind), place, 0, text);
    }
}

void LockReleased(const void* lock)
{
    for (auto it = t_held.end(); it != t_held.begin();) {
        --it;
        if (it->lock == lock) {
            if (--it->count == 0) {
                t_held.erase(it);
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
    g.nodes.erase(first, last);
    for (auto it = g.reported.begin(); it != g.reported.end();) {
        bool inside = (it->first >= b && it->first < b + size) || (it->second >= b && it->second < b + size);
        it = inside ? g.reported.erase(it) : std::next(it);
    }
}

void ForgetHeldLocks() { t_held.clear(); }

void ResetLockOrder()
{
    auto& g = G();
    std::lock_guard<std::mutex> guard(g.lock);
    g.nodes.clear();
    g.reported.clear();
}

}  // namespace platform::detail
