// A 1.0 device built from descriptors, started as the USB device object inside the machine, its HAL aggregated.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/usb_audio_device.h"
#include "devices/device_profiles.h"
#include "function/node_interfaces.h"
#include "machine/machine.h"
#include "stream/istream_engine.h"
#include "support/function_stack.h"
#include "usb/descriptor_builder.h"

class Uac10DeviceTest : public testing::Test {
protected:
    // Runs even after a failed assertion, so each test releases its object and unplugs the stack
    // before the next one starts.
    void TearDown() override { Unplug(); }

    // A device of ids vid:pid whose AudioControl interface (number 0) holds `controls` and whose AudioStreaming
    // interface 1 streams through the terminal `streamTerminal`, recording with an IN endpoint when `capture`.
    static std::unique_ptr<sim::ProfileDevice> Build(USHORT vid, USHORT pid,
                                                     const std::function<void(sim::DescriptorBuilder&)>& controls,
                                                     UCHAR streamTerminal, bool capture,
                                                     std::map<uint8_t, std::u16string> strings)
    {
        // Interface 0 is AudioControl; `controls` adds its class descriptors right after it.
        sim::DescriptorBuilder b;
        b.Device(vid, pid);
        b.Interface(0, 0, 0, 1, 1, 0);
        controls(b);
        // Streaming interface 1 has an empty alternate setting 0 and one 48000 Hz, 16-bit setting:
        // mono for capture, stereo for render.
        b.Interface(1, 0, 0, 1, 2, 0)
            .Interface(1, 1, 1, 1, 2, 0)
            .Descriptor({0x24, 1, streamTerminal, 1, 1, 0})
            .Descriptor({0x24, 2, 1, UCHAR(capture ? 1 : 2), 2, 16, 1, 0x80, 0xBB, 0})
            .Endpoint(capture ? 0x81 : 0x01, capture ? 0x05 : 0x09, capture ? 96 : 192, 1);
        auto device = std::make_unique<sim::ProfileDevice>();
        device->usb = std::make_unique<sim::UsbDevice>(b.DeviceDescriptor(), b.ConfigurationDescriptor(),
                                                       std::move(strings));
        // Installed after `usb` is set, on the finished device.
        sim::InstallUnits(*device);
        return device;
    }

    // Init's status goes back to the caller, so a test can expect a failed start; `object` is kept
    // either way, so Unplug still releases it.
    NTSTATUS Start(std::unique_ptr<sim::ProfileDevice> profile)
    {
        device = std::move(profile);
        stack.Plug(machine, *device->usb);
        object = new (NonPagedPoolNx, USB_AUDIO_DEVICE_TAG) CUsbAudioDevice(nullptr);
        // This reference is the one Unplug drops; if Release does not return 0 there, some other
        // reference is still held.
        object->AddRef();
        return object->Init(nullptr, stack.fdo, stack.lower, stack.plugged->pdo);
    }
    void Unplug()
    {
        if (object != nullptr) {
            EXPECT_EQ(object->Release(), 0u);
            object = nullptr;
        }
        // The stack goes before the device, because the stack was plugged onto device->usb.
        stack.Unplug();
        device.reset();
    }
    IStreamEngine* Engine(ULONG index)
    {
        // On failure this records a failed expectation and hands back nullptr.
        IStreamEngine* engine = nullptr;
        EXPECT_EQ(object->GetStreamEngine(index, &engine), STATUS_SUCCESS);
        return engine;
    }
    static ITopoNode* Unit(IStreamEngine* engine, ULONG index)
    {
        ITopoNode* unit = nullptr;
        EXPECT_EQ(engine->GetUnit(index, &unit), STATUS_SUCCESS);
        return unit;
    }
    static std::vector<ULONG> Sources(ITopoNode* node)
    {
        // Holds up to 12 IDs; `count` goes in as the capacity and comes back as the number filled
        // in, and only that many are returned.
        ULONG ids[12] = {};
        ULONG count = 12;
        EXPECT_EQ(node->GetSources(&count, ids), STATUS_SUCCESS);
        return std::vector<ULONG>(ids, ids + count);
    }

    sim::Machine machine;
    std::unique_ptr<sim::ProfileDevice> device;
    FunctionStack stack;
    CUsbAudioDevice* object = nullptr;
};
