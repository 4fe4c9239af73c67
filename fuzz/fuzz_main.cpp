// The libFuzzer entry point.
#include "device_fuzz.h"
#include "platform/host/verifier.h"

// Every driver allocation in special pool, so that an overrun on a fuzzed descriptor faults where it happens.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    platform::verifier::SetSpecialPool(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RunDeviceFuzzInput(data, size);
    return 0;
}
