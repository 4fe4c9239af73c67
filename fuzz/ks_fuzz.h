// KS requests from a user process on the filters of started devices. One machine with four devices plugged and
// started (a 1.0 headset, the 7250 with its effect nodes, the 2.0 DAC and the 7242) lives for the whole process;
// each input opens one of their filters as a client does (a create on the filter's interface from the process),
// sends a sequence of property, event-enable and event-disable requests through the I/O manager with
// METHOD_NEITHER buffers of the input's sizes, disables what it enabled (or leaves it for the close to free),
// closes the file, puts the 7242's output type back to the speakers after an input on its topology filter, and
// fails when the driver holds one allocation more than before the input.
//
// Input: byte 0 picks the device, byte 1 the filter (and bit 7 whether events left enabled are disabled before
// the close); then requests until the input ends, each read by RunKsRequest (ks_fuzz.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

void RunKsFuzzInput(const uint8_t* data, size_t size);
// Removes the devices and stops the machine (the replay's end; a fuzzing process keeps them until it exits).
void EndKsFuzz();
