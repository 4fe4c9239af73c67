// A fixture for the signal-processing tests: a fresh kernel with the driver's kit memory hooks installed, so
// every kit allocation is pool memory the verifier tracks; leaves no hooks, faults or leaks behind.
#pragma once

#include "dsp/kit_memory_hooks.h"
#include "platform/host/verifier.h"
#include "support/kernel_fixture.h"

class KitHooksTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        InstallKitMemoryHooks();
    }
    void TearDown() override
    {
        KitSetMemoryHooks(nullptr);
        platform::verifier::ClearFaults();
        EXPECT_TRUE(platform::verifier::LeakReport().empty());
        KernelTest::TearDown();
    }
};
