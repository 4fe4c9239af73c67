// A USB Audio Class 1.0 device started by the driver in the machine, through PnP and the adapter start, with
// its AudioControl interface answered by the device model: for what needs the whole driver (wave subdevices,
// stream names, the status thread).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/device_context.h"
#include "core/driver_entry.h"
#include "function/node_interfaces.h"
#include "function/node_kinds.h"
#include "hal/hal_uac10.h"
#include "machine/machine.h"
#include "platform/host/portcls_host.h"
#include "stream/istream_engine.h"
#include "usb/uac1_audio_control.h"
#include "usb/usb_physical_device.h"

class Uac10MachineTest : public testing::Test {
protected:
    // The AudioControl interface's status endpoint.
    static constexpr uint8_t kStatusEndpoint = 0x83;

    struct Layout {
        std::vector<std::vector<uint8_t>> controls;  // class-specific AudioControl descriptors, each whole
        uint8_t streamTerminal = 1;                  // the terminal the render interface streams through
        uint8_t endpointAttributes = 0x03;           // of the status endpoint; 0: none
        uint16_t endpointPacketSize = 2;
        bool selectiveSuspend = false;  // "SelectiveSuspendEnabled" of the device's parameters
    };

    void SetUp() override { ASSERT_EQ(machine.LoadDriver(u"usbaudio", DriverEntry), STATUS_SUCCESS); }
    void TearDown() override { Unplug(); }

    // Builds the device and its model; prepare (when given) configures the model before the device is plugged.
    void Plug(const Layout& layout, const std::function<void(sim::Uac1AudioControl&)>& prepare = {})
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
            .Endpoint(0x01, 0x09, 192, 1);
        usb = std::make_unique<sim::UsbDevice>(b.DeviceDescriptor(), b.ConfigurationDescriptor(),
                                               std::map<uint8_t, std::u16string>{{0x50, u"Generic"}});
        ac = std::make_unique<sim::Uac1AudioControl>(layout.controls);
        if (prepare) {
            prepare(*ac);
        }
        ac->Install(*usb);
        ac->ReportOn(*usb, kStatusEndpoint);
        bus = std::make_unique<sim::UsbPhysicalDevice>(*usb);
        machine.Registry().SetDword(u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + bus->DeviceId() +
                                        u"\\" + bus->InstanceId() + u"\\Device Parameters",
                                    u"SelectiveSuspendEnabled", layout.selectiveSuspend ? 1 : 0);
        plugged = machine.Plug(*bus);
        ASSERT_EQ(plugged->state, sim::DeviceState::Started);
        fdo = plugged->pdo->AttachedDevice;
        IUacHal* uacHal = nullptr;
        ASSERT_EQ(GetDeviceContext(fdo)->m_pHal->QueryInterface(IID_IUacHal, reinterpret_cast<PVOID*>(&uacHal)),
                  STATUS_SUCCESS);
        hal = static_cast<CHalUAC10*>(uacHal);
        uacHal->Release();
    }
    void Unplug()
    {
        if (registration != nullptr) {
            hal->UnregisterCallback(registration);
            registration = nullptr;
        }
        if (plugged != nullptr) {
            machine.Unplug(plugged);
            plugged = nullptr;
        }
        hal = nullptr;
        bus.reset();
        ac.reset();
        usb.reset();
    }

    std::vector<std::string> Subdevices()
    {
        std::vector<std::string> names;
        for (const auto& s : platform::portcls::Subdevices(fdo)) {
            names.push_back(platform::ToU8(s.name));
        }
        return names;
    }
    ITopoNode* NodeById(ULONG id)
    {
        ITopoNode* node = nullptr;
        EXPECT_EQ(hal->FindNodeById(id, &node), STATUS_SUCCESS) << "no node " << id;
        return node;
    }
    // The ids of the nodes of a kind, in node-list order.
    std::vector<ULONG> NodesOfKind(ULONG kind)
    {
        std::vector<ULONG> ids;
        for (ULONG i = 0; i < hal->GetNodeCount(); ++i) {
            ITopoNode* node = nullptr;
            if (NT_SUCCESS(hal->GetNode(i, &node)) && node->GetKind() == kind) {
                ids.push_back(node->GetId());
            }
        }
        return ids;
    }
    // Node-change notifications of the HAL, from now on.
    void Listen() { ASSERT_EQ(hal->RegisterCallback(Heard, this, &registration), STATUS_SUCCESS); }
    std::vector<ULONG> Changes()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_changes;
    }
    void ClearChanges()
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_changes.clear();
    }
    bool WaitFor(const std::function<bool()>& predicate) { return machine.Kernel().WaitFor(predicate, 2000); }

    sim::Machine machine;
    std::unique_ptr<sim::UsbDevice> usb;
    std::unique_ptr<sim::Uac1AudioControl> ac;
    std::unique_ptr<sim::UsbPhysicalDevice> bus;
    sim::PluggedDevice* plugged = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    CHalUAC10* hal = nullptr;
    PVOID registration = nullptr;

private:
    static void Heard(PVOID context, PVOID argument1, PVOID)
    {
        auto* self = static_cast<Uac10MachineTest*>(context);
        std::lock_guard<std::mutex> g(self->m_lock);
        self->m_changes.push_back(static_cast<NodeChangeNotification*>(argument1)->NodeId);
    }

    std::mutex m_lock;
    std::vector<ULONG> m_changes;
};
