// One fuzz input run through the driver: a USB device whose descriptors, strings, control answers and capture data
// come from the input is plugged into the process's one simulated machine (the driver loaded once), started,
// optionally streamed from, and unplugged; after every run the verifier's leak check must find nothing of the
// driver's left, and any verifier report ends the process. The driver's descriptor walks also run over the
// configuration bytes on their own.
//
// Input: a 4-byte header, then records of a tag byte, a 16-bit little-endian length and that many bytes.
//   header[0]  flags: bit 0 high speed; bit 1 the ids as the device descriptor record gives them (otherwise a
//              pair from the table of ids the driver's identification and chip HALs know, header[1] picks it);
//              bit 2 open and run a capture stream; bit 3 pull the device while that stream runs
//   header[1]  the id pair's index in that table
//   header[2]  machine time the capture stream runs, 1 to 8 ms
//   header[3]  the chip behaviour (vendor and HID answers) of built-in profile header[3] - 1; 0 or past the last
//              profile: none
//   'D'  the device descriptor (over a default one; short records keep the default's tail)
//   'C'  the whole configuration descriptor, header included
//   'S'  one string descriptor: its index, then its raw bytes (the default table holds strings 1 and 2)
//   'A'  the control-answer script: one byte per control request in the order the device sees them, low three
//        bits: 0-2 the device model's answer, 3 data from the 'R' bytes, 4 the model's answer cut to (byte >> 3)
//        bytes, 5 a stall, 6 no answer (held until cancelled), 7 the device is gone from then on; after the
//        script every request gets the model's answer
//   'R'  the bytes that class and vendor requests answered from data read, in turn (repeating)
//   'I'  the bytes the isochronous IN endpoints send, in turn (repeating); none: a counting pattern
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

void RunDeviceFuzzInput(const uint8_t* data, size_t size);
// Unloads the driver and stops the machine the runs share (a process that replays inputs calls it when done).
void StopDeviceFuzzMachine();

// What a seed input describes: a device as its descriptors and strings give it, with the model's answers.
struct DeviceFuzzSeed {
    std::vector<uint8_t> device;
    std::vector<uint8_t> configuration;
    std::map<uint8_t, std::u16string> strings;
    bool highSpeed = true;
    bool capture = true;
    uint8_t behaviour = 0;  // built-in profile number + 1, 0 for none
    std::vector<uint8_t> script;
    std::vector<uint8_t> replies;
    std::vector<uint8_t> isoData;
};
std::vector<uint8_t> EncodeDeviceFuzzInput(const DeviceFuzzSeed& seed);
