// The libFuzzer entry point.
#include "device_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RunDeviceFuzzInput(data, size);
    return 0;
}
