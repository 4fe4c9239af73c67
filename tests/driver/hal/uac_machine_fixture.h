// A USB audio device started by the driver in the machine, through PnP and the adapter start, with its
// AudioControl interface answered by the class version's device model (TModel) and served by the generic HAL of
// that version (THal): for what needs the whole driver (wave subdevices, stream names, the status thread).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/device_context.h"
#include "core/driver_entry.h"
#include "function/node_interfaces.h"
#include "function/node_kinds.h"
#include "machine/machine.h"
#include "platform/host/portcls_host.h"
#include "stream/istream_engine.h"
#include "usb/descriptor_builder.h"
#include "usb/usb_physical_device.h"

template <class TModel, class THal>
class UacMachineTest : public testing::Test {
protected:
    // The AudioControl interface's status endpoint.
    static constexpr uint8_t kStatusEndpoint = 0x83;

    void SetUp() override { ASSERT_EQ(machine.LoadDriver(u"usbaudio", DriverEntry), STATUS_SUCCESS); }
    void TearDown() override { Unplug(); }

    // Plugs the device the builder holds, whose AudioControl interface 0 carries the class-specific descriptors
    // `controls` (each whole), answered by the model; prepare (when given) configures the model first.
    void PlugDevice(const sim::DescriptorBuilder& b, const std::vector<std::vector<uint8_t>>& controls,
                    bool selectiveSuspend, const std::function<void(TModel&)>& prepare,
                    std::map<uint8_t, std::u16string> strings = {{0x50, u"Generic"}})
    {
        PlugUsb(std::make_unique<sim::UsbDevice>(b.DeviceDescriptor(), b.ConfigurationDescriptor(), std::move(strings)),
                controls, selectiveSuspend, prepare);
        ASSERT_EQ(plugged->state, sim::DeviceState::Started);
    }
    // The same for a device made elsewhere; the HAL is found only when the device started.
    void PlugUsb(std::unique_ptr<sim::UsbDevice> device, const std::vector<std::vector<uint8_t>>& controls,
                 bool selectiveSuspend, const std::function<void(TModel&)>& prepare)
    {
        usb = std::move(device);
        ac = std::make_unique<TModel>(controls);
        if (prepare) {
            prepare(*ac);
        }
        InstallModel();
        ac->ReportOn(*usb, kStatusEndpoint);
        bus = std::make_unique<sim::UsbPhysicalDevice>(*usb);
        machine.Registry().SetDword(u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + bus->DeviceId() +
                                        u"\\" + bus->InstanceId() + u"\\Device Parameters",
                                    u"SelectiveSuspendEnabled", selectiveSuspend ? 1 : 0);
        plugged = machine.Plug(*bus);
        if (plugged->state != sim::DeviceState::Started) {
            return;
        }
        fdo = plugged->pdo->AttachedDevice;
        IUacHal* uacHal = nullptr;
        ASSERT_EQ(GetDeviceContext(fdo)->m_pHal->QueryInterface(IID_IUacHal, reinterpret_cast<PVOID*>(&uacHal)),
                  STATUS_SUCCESS);
        hal = static_cast<THal*>(uacHal);
        uacHal->Release();
    }
    // Routes the device's requests to the model.
    virtual void InstallModel() { ac->Install(*usb); }
    // The class-specific AudioControl descriptors of a configuration's AudioControl interface (without the
    // header), each whole.
    static std::vector<std::vector<uint8_t>> ControlDescriptors(const std::vector<uint8_t>& config)
    {
        std::vector<std::vector<uint8_t>> out;
        bool control = false;
        for (size_t at = 0; at + 2 <= config.size() && config[at] >= 2; at += config[at]) {
            if (config[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
                control = config[at + 5] == 1 && config[at + 6] == 1;
            } else if (control && config[at + 1] == 0x24 && config[at + 2] != 1) {
                out.emplace_back(config.begin() + at, config.begin() + at + config[at]);
            }
        }
        return out;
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
    // Stops and starts the device through PnP (no removal), as a rebalance does: the start reads what the last
    // one stored; the HAL is the new start's.
    void Restart()
    {
        ASSERT_TRUE(NT_SUCCESS(machine.Pnp().Rebalance(plugged)));
        IUacHal* uacHal = nullptr;
        ASSERT_EQ(GetDeviceContext(fdo)->m_pHal->QueryInterface(IID_IUacHal, reinterpret_cast<PVOID*>(&uacHal)),
                  STATUS_SUCCESS);
        hal = static_cast<THal*>(uacHal);
        uacHal->Release();
    }
    // A value of the driver key's "Settings".
    std::optional<std::vector<uint8_t>> Setting(const std::u16string& name)
    {
        auto value = machine.Registry().GetValue(plugged->node.driverKeyPath + u"\\Settings", name);
        return value.has_value() ? std::optional<std::vector<uint8_t>>(value->data) : std::nullopt;
    }
    void SetSetting(const std::u16string& name, ULONG value)
    {
        machine.Registry().SetDword(plugged->node.driverKeyPath + u"\\Settings", name, value);
    }
    // What a terminal entity says of its kinds: the current one and those of its types.
    struct TerminalKinds {
        ULONG current = ~0u;
        std::vector<ULONG> types;
    };
    TerminalKinds KindsOf(ULONG terminalId)
    {
        TerminalKinds kinds;
        ITopoNode* entity = nullptr;
        ITerminalNode* terminal = nullptr;
        if (!NT_SUCCESS(hal->FindUnitById(terminalId, &entity)) ||
            !NT_SUCCESS(entity->QueryInterface(IID_ITerminalNode, reinterpret_cast<PVOID*>(&terminal)))) {
            ADD_FAILURE() << "no terminal " << terminalId;
            return kinds;
        }
        ULONG count = 0;
        EXPECT_EQ(terminal->GetKindCount(&count), STATUS_SUCCESS);
        kinds.types.resize(count);
        EXPECT_EQ(terminal->GetKinds(kinds.types.data()), STATUS_SUCCESS);
        EXPECT_EQ(terminal->GetKind(&kinds.current), STATUS_SUCCESS);
        terminal->Release();
        return kinds;
    }
    // The terminal is on kind, and one of its types has it.
    void ExpectTerminalOn(ULONG terminalId, ULONG kind)
    {
        const TerminalKinds kinds = KindsOf(terminalId);
        EXPECT_EQ(kinds.current, kind) << "terminal " << terminalId;
        EXPECT_THAT(kinds.types, testing::Contains(kinds.current)) << "terminal " << terminalId;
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
    std::unique_ptr<TModel> ac;
    std::unique_ptr<sim::UsbPhysicalDevice> bus;
    sim::PluggedDevice* plugged = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    THal* hal = nullptr;
    PVOID registration = nullptr;

private:
    static void Heard(PVOID context, PVOID argument1, PVOID)
    {
        auto* self = static_cast<UacMachineTest*>(context);
        std::lock_guard<std::mutex> g(self->m_lock);
        self->m_changes.push_back(static_cast<NodeChangeNotification*>(argument1)->NodeId);
    }

    std::mutex m_lock;
    std::vector<ULONG> m_changes;
};
