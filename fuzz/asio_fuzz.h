#pragma once

#include <cstddef>
#include <cstdint>

// One input: a sequence of steps that a 64-bit and a 32-bit user process take on the ASIO interface of a started
// device, kept for the whole process. After the steps the processes end, and the driver must be back where it
// was: no allocation, request, memory descriptor, handle or mapping beyond the started device's own.
void RunAsioFuzzInput(const uint8_t* data, size_t size);
// Takes the kept machine down (the driver unloads with it); the next input starts a new one.
void FinishAsioFuzz();
