// The generic 1.0 HAL inside the USB device object: a device described only by its descriptors starts with its
// entities, stream engines, formats and signal paths.
#include <gtest/gtest.h>

#include "core/driver_entry.h"
#include "core/usb_audio_device.h"
#include "devices/device_profiles.h"
#include "function/node_interfaces.h"
#include "function/node_kinds.h"
#include "hal/hal_uac10.h"
#include "machine/machine.h"
#include "support/function_stack.h"
#include "stream/istream_engine.h"
#include "usb/usb_physical_device.h"

namespace {

class HalUac10 : public testing::Test {
protected:
    void TearDown() override { Unplug(); }

    NTSTATUS Start(std::unique_ptr<sim::ProfileDevice> profile)
    {
        device = std::move(profile);
        stack.Plug(machine, *device->usb);
        object = new (NonPagedPoolNx, USB_AUDIO_DEVICE_TAG) CUsbAudioDevice(nullptr);
        object->AddRef();
        return object->Init(nullptr, stack.fdo, stack.lower, stack.plugged->pdo);
    }
    void Unplug()
    {
        if (object != nullptr) {
            EXPECT_EQ(object->Release(), 0u);
            object = nullptr;
        }
        stack.Unplug();
    }
    // The kinds of an engine's units, in order.
    std::vector<ULONG> UnitKinds(IStreamEngine* engine)
    {
        std::vector<ULONG> kinds;
        for (ULONG i = 0; i < engine->GetUnitCount(); ++i) {
            ITopoNode* unit = nullptr;
            EXPECT_EQ(engine->GetUnit(i, &unit), STATUS_SUCCESS);
            kinds.push_back(unit->GetKind());
        }
        return kinds;
    }

    sim::Machine machine;
    std::unique_ptr<sim::ProfileDevice> device;
    FunctionStack stack;
    CUsbAudioDevice* object = nullptr;
};

TEST_F(HalUac10, DefaultHeadsetStarts)
{
    ASSERT_EQ(Start(sim::FindProfile("headset")->make()), STATUS_SUCCESS) << [&] { std::string all; for (auto& l : machine.Kernel().DebugLog()) all += l + "\n"; return all; }();
    EXPECT_TRUE(machine.Kernel().DebugLogContains("[Tavo] Create CreateHalUAC10 2"));
    ASSERT_EQ(object->GetStreamEngineCount(), 2u);
    IStreamEngine* render = nullptr;
    IStreamEngine* capture = nullptr;
    ASSERT_EQ(object->GetStreamEngine(0, &render), STATUS_SUCCESS);
    ASSERT_EQ(object->GetStreamEngine(1, &capture), STATUS_SUCCESS);
    EXPECT_EQ(render->IsCapture(), 0u);
    EXPECT_NE(capture->IsCapture(), 0u);
    EXPECT_EQ(render->GetFormatCount(), 2u);
    EXPECT_EQ(capture->GetFormatCount(), 2u);
    // Render: the headphone terminal first, the feature unit's nodes, then the streaming terminal.
    auto renderKinds = UnitKinds(render);
    ASSERT_FALSE(renderKinds.empty());
    EXPECT_EQ(renderKinds.front(), ULONG(NODE_KIND_OUTPUT_TERMINAL));
    EXPECT_EQ(renderKinds.back(), ULONG(NODE_KIND_INPUT_TERMINAL));
    EXPECT_NE(std::find(renderKinds.begin(), renderKinds.end(), ULONG(NODE_KIND_VOLUME)), renderKinds.end());
    // Capture: the streaming terminal first, the selector, the microphone.
    auto captureKinds = UnitKinds(capture);
    ASSERT_FALSE(captureKinds.empty());
    EXPECT_EQ(captureKinds.front(), ULONG(NODE_KIND_OUTPUT_TERMINAL));
    EXPECT_NE(std::find(captureKinds.begin(), captureKinds.end(), ULONG(NODE_KIND_SELECTOR)), captureKinds.end());
}

}  // namespace

namespace {

// The driver loaded into the machine starts the default headset through the adapter start.
TEST(HalUac10InTheMachine, DefaultHeadsetStartsThroughTheDriver)
{
    sim::Machine machine;
    ASSERT_EQ(machine.LoadDriver(u"usbaudio", DriverEntry), STATUS_SUCCESS);
    auto device = sim::FindProfile("headset")->make();
    sim::UsbPhysicalDevice bus(*device->usb);
    sim::PluggedDevice* plugged = machine.Plug(bus);
    EXPECT_EQ(plugged->startStatus, STATUS_SUCCESS);
    EXPECT_EQ(plugged->state, sim::DeviceState::Started);
    machine.Unplug(plugged);
}

}  // namespace
