// A fixture that runs each test on a fresh kernel with a virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/host/kernel_host.h"
#include "platform/host/verifier.h"

class KernelTest : public testing::Test {
protected:
    void SetUp() override { kernel = std::make_unique<platform::Kernel>(Options()); }
    void TearDown() override { kernel.reset(); }
    virtual platform::KernelOptions Options() const { return {}; }

    std::unique_ptr<platform::Kernel> kernel;
};
