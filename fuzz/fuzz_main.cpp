// The libFuzzer entry point of one target: FUZZ_ENTRY names the target's body (a function taking the input's
// bytes), set per target in fuzz/CMakeLists.txt.
#include <cstddef>
#include <cstdint>

#include "platform/host/verifier.h"

void FUZZ_ENTRY(const uint8_t* data, size_t size);

// Every driver allocation in special pool, so that an overrun on a fuzzed input faults where it happens.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    platform::verifier::SetSpecialPool(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FUZZ_ENTRY(data, size);
    return 0;
}
