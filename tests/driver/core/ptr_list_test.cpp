// CPtrList as one table of operations and the state they leave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ptr_list.h"
#include "platform/host/verifier.h"

namespace {

// The addresses of these eight ints serve as list data, and Contents turns each pointer back into
// its index by pointer subtraction.
int g_values[8];
PVOID V(int i) { return &g_values[i]; }

std::vector<int> Contents(const CPtrList& list)
{
    std::vector<int> out;
    POSITION pos = list.GetHeadPosition();
    PVOID data;
    // GetNext hands out the data at pos and moves pos on; it returns false once pos is NULL at the
    // end.
    while (list.GetNext(&pos, &data)) {
        out.push_back(static_cast<int>(static_cast<int*>(data) - g_values));
    }
    return out;
}

void Clear(CPtrList& list)
{
    PVOID data;
    // RemoveHead returns false on an empty list, which ends the loop.
    while (list.RemoveHead(&data)) {
    }
}

struct Step {
    const char* name;
    void (*run)(CPtrList& list);
    std::vector<int> expected;
};

}  // namespace

TEST(PtrList, OperationsTable)
{
    // The steps share one list and run in order, so each expected list is the previous one after
    // that step's change.
    const Step steps[] = {
        {"add tail to empty", [](CPtrList& l) { l.AddTail(V(1)); }, {1}},
        {"add tail", [](CPtrList& l) { l.AddTail(V(2)); }, {1, 2}},
        {"add head", [](CPtrList& l) { l.AddHead(V(0)); }, {0, 1, 2}},
        {"insert before the head is add head", [](CPtrList& l) { l.InsertBefore(l.GetHeadPosition(), V(5)); },
         {5, 0, 1, 2}},
        {"insert before NULL is add head", [](CPtrList& l) { l.InsertBefore(nullptr, V(6)); }, {6, 5, 0, 1, 2}},
        {"insert in the middle lands just before the position",
         [](CPtrList& l) {
             POSITION pos = l.GetHeadPosition();
             PVOID d;
             l.GetNext(&pos, &d);
             // From head 6, the first GetNext returns 6 and the second returns 5, leaving pos at
             // the node of 0; the insert then gives 6, 5, 7, 0, 1, 2.
             l.GetNext(&pos, &d);  // pos is now the node of 0
             l.InsertBefore(pos, V(7));
         },
         {6, 5, 7, 0, 1, 2}},
        {"remove at the tail",
         [](CPtrList& l) {
             POSITION pos = l.GetHeadPosition();
             POSITION last = pos;
             PVOID d;
             while (pos != nullptr) {
                 // last keeps the node just passed, so when pos becomes NULL it holds the tail
                 // node.
                 last = pos;
                 l.GetNext(&pos, &d);
             }
             l.RemoveAt(last);
         },
         {6, 5, 7, 0, 1}},
        {"remove head", [](CPtrList& l) { PVOID d; l.RemoveHead(&d); }, {5, 7, 0, 1}},
        {"an allocation that fails leaves the list unchanged",
         [](CPtrList& l) {
             // Every insertion that fails its allocation returns NULL and leaves the list as it
             // was; faults are cleared inside the step so the later steps can allocate.
             platform::verifier::FailTag(PTR_LIST_TAG);
             EXPECT_EQ(l.AddTail(V(3)), nullptr);
             EXPECT_EQ(l.AddHead(V(3)), nullptr);
             EXPECT_EQ(l.InsertBefore(l.GetHeadPosition(), V(3)), nullptr);
             platform::verifier::ClearFaults();
         },
         {5, 7, 0, 1}},
        {"remove down to empty", [](CPtrList& l) { Clear(l); }, {}},
        {"add after emptying", [](CPtrList& l) { l.AddTail(V(4)); }, {4}},
    };

    CPtrList list;
    // Init runs before any operation on the list.
    list.Init();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.run(list);
        EXPECT_EQ(Contents(list), step.expected);
        EXPECT_EQ(list.GetCount(), static_cast<LONG>(step.expected.size()));
        EXPECT_EQ(list.IsEmpty(), step.expected.empty());
        PVOID head = nullptr;
        PVOID tail = nullptr;
        EXPECT_EQ(list.PeekHead(&head), !step.expected.empty());
        EXPECT_EQ(list.PeekTail(&tail), !step.expected.empty());
        if (step.expected.empty()) {
            // On an empty list both end pointers are NULL, and PeekHead leaves its out value at
            // NULL.
            EXPECT_EQ(list.m_pHead, nullptr);
            EXPECT_EQ(list.m_pTail, nullptr);
            EXPECT_EQ(head, nullptr);
        } else {
            EXPECT_EQ(head, V(step.expected.front()));
            EXPECT_EQ(tail, V(step.expected.back()));
        }
        // GetAt answers every index inside the list and refuses the bounds, leaving its out value alone.
        for (size_t i = 0; i < step.expected.size(); ++i) {
            PVOID d = nullptr;
            EXPECT_TRUE(list.GetAt(static_cast<LONG>(i), &d));
            EXPECT_EQ(d, V(step.expected[i]));
        }
        // The sentinel V(7) shows whether a refused GetAt wrote to its out value.
        PVOID untouched = V(7);
        EXPECT_FALSE(list.GetAt(list.GetCount(), &untouched));
        EXPECT_FALSE(list.GetAt(-1, &untouched));
        EXPECT_EQ(untouched, V(7));
    }
    Clear(list);
}

TEST(PtrList, NullOutPointersAndEndPositions)
{
    CPtrList list;
    list.Init();
    PVOID d = V(1);
    EXPECT_FALSE(list.PeekHead(nullptr));
    EXPECT_FALSE(list.PeekTail(nullptr));
    // A NULL out pointer is refused both on an empty list and, as below, on one with an entry.
    EXPECT_FALSE(list.RemoveHead(nullptr));
    EXPECT_FALSE(list.RemoveHead(&d));
    POSITION end = nullptr;
    EXPECT_FALSE(list.GetNext(&end, &d));
    EXPECT_FALSE(list.GetNext(nullptr, &d));
    list.AddTail(V(2));
    // Refused with an entry present too: nothing is removed, and the count stays 1.
    EXPECT_FALSE(list.RemoveHead(nullptr));
    EXPECT_EQ(list.GetCount(), 1);
    Clear(list);
}
