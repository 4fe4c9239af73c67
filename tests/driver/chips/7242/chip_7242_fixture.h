// A 7242 device from its built-in model, started as the USB device object inside the machine with "Settings"
// values written first; its chip HAL, units and chip model at hand.
#pragma once

#include <cstring>
#include <map>
#include <string>

#include "chips/7242/descriptor_rewrite_7242.h"
#include "chips/7242/hal_7242.h"
#include "devices/chip_7242.h"
#include "driver/hal/uac10_device_fixture.h"

class Chip7242Test : public Uac10DeviceTest {
protected:
    NTSTATUS StartChip(uint16_t vid, uint16_t pid, uint8_t d, uint8_t b,
                       const std::map<std::u16string, ULONG>& settings = {})
    {
        device = sim::MakeChip7242Device(vid, pid, d, b);
        stack.Plug(machine, *device->usb);
        // Each start begins from the given values alone: what an earlier device in the same machine stored goes.
        const std::u16string key = stack.plugged->node.driverKeyPath + u"\\Settings";
        for (const auto& name : machine.Registry().ValueNames(key)) {
            machine.Registry().DeleteValue(key, name);
        }
        for (const auto& [name, value] : settings) {
            // The LED values are single bytes; every other one a DWORD.
            const bool byte = name == u"NeedMuteLED" || name == u"ReverseMuteLED";
            std::vector<uint8_t> bytes(byte ? 1 : 4);
            std::memcpy(bytes.data(), &value, bytes.size());
            machine.Registry().SetValue(key, name, REG_BINARY, bytes);
        }
        object = new (NonPagedPoolNx, USB_AUDIO_DEVICE_TAG) CUsbAudioDevice(nullptr);
        object->AddRef();
        return object->Init(nullptr, stack.fdo, stack.lower, stack.plugged->pdo);
    }
    NTSTATUS StartChip(const std::map<std::u16string, ULONG>& settings = {})
    {
        return StartChip(0x1209, 0x7242, 0x9F, 0x01, settings);
    }
    sim::Chip7242& Chip() { return static_cast<sim::Chip7242&>(*device->chip); }
    CHal7242* Hal()
    {
        IUacHal* uac = nullptr;
        EXPECT_EQ(object->QueryInterface(IID_IUacHal, reinterpret_cast<PVOID*>(&uac)), STATUS_SUCCESS);
        uac->Release();
        return static_cast<CHal7242*>(static_cast<CHalUAC10*>(uac));
    }
    template <class T>
    T* UnitOf(ULONG id)
    {
        ITopoNode* unit = nullptr;
        EXPECT_EQ(Hal()->FindUnitById(id, &unit), STATUS_SUCCESS) << id;
        return static_cast<T*>(static_cast<CUacEntity*>(unit));
    }
    sim::FeatureUnitControls& DeviceUnit(uint8_t id)
    {
        for (auto& unit : device->featureUnits) {
            if (unit->UnitId() == id) {
                return *unit;
            }
        }
        ADD_FAILURE() << "no unit " << int(id);
        return *device->featureUnits.front();
    }
    using Writes = std::vector<std::pair<uint8_t, uint16_t>>;
};
