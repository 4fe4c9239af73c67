// A simulated device whose AudioControl interface (number 0) holds a two-channel feature unit (id 5: mute,
// volume and AGC on each channel), a three-input selector unit (id 6) and a switchable output terminal (id 3:
// speakers, headphones and S/PDIF, selected by the vendor output-type request), with the test entities that
// reach them through the HAL's IUsbDevice, and the driver key that the nodes persist to.
#pragma once

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "driver/function/test_audio_hal.h"
#include "driver/function/test_feature_unit.h"
#include "core/audio_hal.h"
#include "function/uac1/uac1_mixer_selector_units.h"
#include "driver/function/test_terminal_entity.h"
#include "driver/function/test_usb_device.h"
#include "support/driver_key_fixture.h"
#include "usb/descriptor_builder.h"
#include "usb/feature_unit_controls.h"
#include "usb/selector_unit_controls.h"
#include "usb/unit_vendor_controls.h"

// A HAL base that only keeps the nodes an entity's builder adds.
class CUnitNodeHal : public CAudioHal {
public:
    CUnitNodeHal() : CAudioHal(nullptr) {}
    void PowerChangeState(POWER_STATE) override {}
    NTSTATUS InitFromDescriptors() override { return STATUS_SUCCESS; }
};

class BoundUnitTest : public DriverKeyTest {
protected:
    static constexpr ULONG kTag = MakePoolTag('T', 'e', 's', 't');
    static constexpr UCHAR CS_MUTE = 1, CS_VOLUME = 2, CS_AGC = 7;
    static constexpr USHORT CODE_SPK = 0x0301, CODE_HP = 0x0302, CODE_SPDIF = 0x0605;
    static constexpr LONG dB(double v) { return static_cast<LONG>(v * 65536); }

    void SetUp() override
    {
        DriverKeyTest::SetUp();
        feature = std::make_unique<sim::FeatureUnitControls>(std::vector<uint8_t>{10, 0x24, 6, 5, 1, 1, 0x00, 0x43, 0x43, 0});
        // Volume -60 dB to +6 dB in 0.5 dB steps.
        feature->SetRange(CS_VOLUME, {-60 * 256, 6 * 256, 128});
        selector = std::make_unique<sim::SelectorUnitControls>(std::vector<uint8_t>{9, 0x24, 5, 6, 3, 1, 2, 4, 0});
        vendor.Set(3, 0x0800, {CODE_SPK & 0xFF, CODE_SPK >> 8});
        const std::vector<uint8_t> terminal = {9, 0x24, 3, 3, 0x01, 0x03, 0, 5, 0};

        sim::DescriptorBuilder builder;
        builder.Device(0x0D8C, 0x0102)
            .Configuration()
            .Interface(0, 0, 0, 1, 1, 0)
            .Bytes(feature->Descriptor())
            .Bytes(selector->Descriptor())
            .Bytes(terminal);
        device = std::make_unique<sim::UsbDevice>(builder.DeviceDescriptor(), builder.ConfigurationDescriptor());
        device->SetControlHandler([this](const sim::ControlSetup& setup, std::vector<uint8_t>& data) {
            if (selector->Handles(setup)) {
                return selector->HandleControl(setup, data);
            }
            if (setup.Type() == 2) {
                return vendor.HandleControl(setup, data);
            }
            return feature->HandleControl(setup, data);
        });

        usb = new (NonPagedPoolNx, kTag) CTestUsbDevice(*device, 0);
        usb->AddRef();
        hal = MakeTestAudioHal(fdo, usb);
        featureUnit = new (NonPagedPoolNx, kTag) CTestFeatureUnit(0);
        featureUnit->AddRef();
        ASSERT_EQ(featureUnit->InitDescriptor(feature->Descriptor().data(), hal), STATUS_SUCCESS);
        // The real selector unit; the node its builder makes goes to a HAL of its own, so that the tests' nodes
        // are the only ones on the test HAL.
        unitNodes = new (NonPagedPoolNx, kTag) CUnitNodeHal();
        unitNodes->AddRef();
        ASSERT_EQ(unitNodes->Init(nullptr, fdo, nullptr, nullptr), STATUS_SUCCESS);
        selectorUnit = new (NonPagedPoolNx, kTag) CUac1SelectorUnit(nullptr, 0);
        selectorUnit->AddRef();
        ASSERT_EQ(selectorUnit->InitFromDescriptor(selector->Descriptor().data(), hal, unitNodes), STATUS_SUCCESS);
        selector->ClearLog();  // the builder's node read the device
        outputTerminal = new (NonPagedPoolNx, kTag) CTestTerminal(
            3, {{ENDPOINT_KIND_SPK, CODE_SPK, {}}, {ENDPOINT_KIND_HP, CODE_HP, {}}, {ENDPOINT_KIND_SPDIF, CODE_SPDIF, {}}});
        outputTerminal->AddRef();
        ASSERT_EQ(outputTerminal->InitDescriptor(terminal.data(), hal), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        outputTerminal->Release();
        selectorUnit->Release();
        unitNodes->Release();
        featureUnit->Release();
        hal->Release();
        usb->Release();
        DriverKeyTest::TearDown();
    }

    ITopoNode* FeatureEntity() { return static_cast<CUacEntity*>(featureUnit); }
    ITopoNode* SelectorEntity() { return static_cast<CUacEntity*>(selectorUnit); }
    ITopoNode* TerminalEntity() { return static_cast<CUacEntity*>(outputTerminal); }

    // The output type the device has selected.
    USHORT DeviceOutputCode() const
    {
        auto bytes = vendor.Get(3, 0x0800);
        return static_cast<USHORT>(bytes[0] | bytes[1] << 8);
    }

    std::unique_ptr<sim::FeatureUnitControls> feature;
    std::unique_ptr<sim::SelectorUnitControls> selector;
    sim::UnitVendorControls vendor;
    std::unique_ptr<sim::UsbDevice> device;
    CTestUsbDevice* usb = nullptr;
    IAudioHal* hal = nullptr;
    CTestFeatureUnit* featureUnit = nullptr;
    CUac1SelectorUnit* selectorUnit = nullptr;
    CUnitNodeHal* unitNodes = nullptr;
    CTestTerminal* outputTerminal = nullptr;
};
