// A USB Audio Class 1.0 device started by the driver in the machine, with its AudioControl interface answered
// by the 1.0 device model.
#pragma once

#include "hal/hal_uac10.h"
#include "uac_machine_fixture.h"
#include "usb/uac1_audio_control.h"

class Uac10MachineTest : public UacMachineTest<sim::Uac1AudioControl, CHalUAC10> {
protected:
    struct Layout {
        std::vector<std::vector<uint8_t>> controls;  // class-specific AudioControl descriptors, each whole
        uint8_t streamTerminal = 1;                  // the terminal the streaming interface streams through
        uint8_t endpointAttributes = 0x03;           // of the status endpoint; 0: none
        uint16_t endpointPacketSize = 2;
        bool selectiveSuspend = false;  // "SelectiveSuspendEnabled" of the device's parameters
        uint8_t dataEndpoint = 0x01;    // of the streaming interface: OUT for render, IN for capture
        uint8_t dataAttributes = 0x09;
        uint16_t dataPacketSize = 192;
    };

    // Builds the device and its model; prepare (when given) configures the model before the device is plugged.
    void Plug(const Layout& layout, const std::function<void(sim::Uac1AudioControl&)>& prepare = {})
    {
        PlugDevice(Build(layout), layout.controls, layout.selectiveSuspend, prepare);
    }
    // The device's descriptors.
    static sim::DescriptorBuilder Build(const Layout& layout)
    {
        sim::DescriptorBuilder b;
        b.Device(0x1209, 0x0001);
        b.Interface(0, 0, layout.endpointAttributes != 0 ? 1 : 0, 1, 1, 0);
        for (const auto& d : layout.controls) {
            b.Bytes(d);
        }
        if (layout.endpointAttributes != 0) {
            b.Endpoint(kStatusEndpoint, layout.endpointAttributes, layout.endpointPacketSize, 10);
        }
        b.Interface(1, 0, 0, 1, 2, 0)
            .Interface(1, 1, 1, 1, 2, 0)
            .Descriptor({0x24, 1, layout.streamTerminal, 1, 1, 0})
            .Descriptor({0x24, 2, 1, 2, 2, 16, 1, 0x80, 0xBB, 0})
            .Endpoint(layout.dataEndpoint, layout.dataAttributes, layout.dataPacketSize, 1);
        return b;
    }
};
