// The settings file as the driver reads it at a device's start. One machine with four devices started (the
// 1.0 headset, the 7242 and the 7250, whose HALs and nodes read the most "Settings" values, and a generic 1.0
// device whose output terminal the device switches between types) lives for the whole process. Each input is written as the machine's settings file and imported as the device object does at start;
// with the restart bit, when the import changed "Settings", the device is then stopped and started again so that
// the import runs inside its start and the HAL applies what was imported (a restart that would find "Settings" as
// they were is the one made once when the machine is set up). That start must have every output terminal on a
// kind one of its types has, and must equal a start from the same values with every terminal's stored kind the one
// it started on. The device's "Settings" are then put back as they were, and the run fails when the driver holds
// one allocation more than before it.
//
// Input: byte 0 picks the device (bits 0-1) and the restart (high nibble 8); the rest is the file, any bytes
// (up to 16 KB).
#pragma once

#include <cstddef>
#include <cstdint>

void RunSettingsFuzzInput(const uint8_t* data, size_t size);
// Removes the devices and stops the machine (the replay's end; a fuzzing process keeps them until it exits).
void EndSettingsFuzz();
