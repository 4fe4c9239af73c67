// One fuzz input run through the driver: a device whose configuration descriptor and control answers come from
// the input is plugged into a fresh simulated machine, started, and removed; the driver's descriptor walks also
// run over the same bytes on their own. Input: byte 0 flags (bit 0 high speed, bit 1 an identification string
// from the input's last bytes), then the configuration descriptor's body (behind its 9-byte header); control
// requests are answered with the input's bytes in turn.
#pragma once

#include <cstddef>
#include <cstdint>

void RunDeviceFuzzInput(const uint8_t* data, size_t size);
