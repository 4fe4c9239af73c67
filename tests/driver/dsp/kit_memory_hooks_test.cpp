// The kit's memory comes from non-paged pool under "IPP " and goes back through the hooks.
#include <gtest/gtest.h>

#include "dsp/kit_memory_hooks.h"
#include "platform/pool.h"
#include "support/kit_hooks_fixture.h"

namespace {

// Returns the verifier's record for exactly this address, or null if it is not live. The result
// points into all, so it is valid only while that vector lives.
class KitMemoryHooks : public KitHooksTest {
protected:
    static const platform::verifier::Allocation* Find(const std::vector<platform::verifier::Allocation>& all,
                                                      const void* p)
    {
        for (const auto& a : all) {
            if (a.address == p) {
                return &a;
            }
        }
        return nullptr;
    }
};

TEST_F(KitMemoryHooks, TableInTheKitsOrder)
{
    // The getter must hand out the global table itself, with its slots in the order Alloc,
    // AllocArray, Realloc, Free.
    ASSERT_EQ(KitGetMemoryHooks(), &g_KitMemoryHooks);
    EXPECT_EQ(g_KitMemoryHooks.Alloc, &KitAlloc);
    EXPECT_EQ(g_KitMemoryHooks.AllocArray, &KitAllocArray);
    EXPECT_EQ(g_KitMemoryHooks.Realloc, &KitRealloc);
    EXPECT_EQ(g_KitMemoryHooks.Free, &KitFree);
}

TEST_F(KitMemoryHooks, KitBlocksAreNonPagedIppPoolAndGoBackThroughTheHooks)
{
    void* block = KitInternalAlloc(1000);
    void* array = KitAllocArray(16, sizeof(double));
    ASSERT_NE(block, nullptr);
    ASSERT_NE(array, nullptr);

    // Both the internal path and the array path must appear as live non-paged blocks with the kit
    // tag, whose text equals "IPP ", sized exactly as asked.
    auto live = platform::verifier::LiveAllocations();
    for (void* p : {block, array}) {
        const auto* a = Find(live, p);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->tag, KIT_POOL_TAG);
        EXPECT_EQ(platform::verifier::TagText(a->tag), platform::verifier::TagText(MakePoolTag("IPP ")));
        EXPECT_EQ(a->poolType, static_cast<ULONG>(NonPagedPoolNx));
    }
    EXPECT_EQ(Find(live, block)->size, 1000u);
    EXPECT_EQ(Find(live, array)->size, 16 * sizeof(double));

    const auto* bytes = static_cast<const UCHAR*>(array);
    for (size_t i = 0; i < 16 * sizeof(double); ++i) {
        ASSERT_EQ(bytes[i], 0) << "array blocks start zeroed, byte " << i;
    }

    // Each block goes back by a different route, and KitFree must accept null. The empty leak
    // report then shows both blocks were returned.
    KitInternalFree(block);
    g_KitMemoryHooks.Free(array);
    KitFree(nullptr);
    EXPECT_TRUE(platform::verifier::LeakReport().empty());
}

TEST_F(KitMemoryHooks, RefusalsGiveNull)
{
    // 0x10 * (SIZE_MAX / 8) is about twice SIZE_MAX, so the product cannot be represented and must
    // give null rather than a short block.
    EXPECT_EQ(KitAllocArray(0x10, SIZE_MAX / 8), nullptr) << "a product that overflows is refused";
    EXPECT_EQ(KitAllocArray(MAXULONG, SIZE_MAX / 0x10000), nullptr);
    EXPECT_EQ(KitRealloc(nullptr, 64), nullptr);

    // With the kit tag set to fail, each allocation path returns null.
    platform::verifier::FailTag(KIT_POOL_TAG);
    EXPECT_EQ(KitAlloc(64), nullptr);
    EXPECT_EQ(KitAllocArray(4, 4), nullptr);
    EXPECT_EQ(KitInternalAlloc(64), nullptr);
}

}  // namespace
