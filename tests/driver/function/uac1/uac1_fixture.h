// A USB Audio Class device for the entity tests: its AudioControl descriptors answered by a simulated
// AudioControl model (1.0 or 2.0), a HAL (on the HAL base) that keeps the nodes the entities build and answers IUsbDevice as the
// USB device object that aggregates a real HAL does, and the driver key whose "Settings" the nodes persist in.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/audio_hal.h"
#include "function/node_interfaces.h"
#include "hal/iuac_hal.h"
#include "support/bus_device.h"
#include "support/driver_key_fixture.h"
#include "support/stub_uac_hal.h"
#include "usb/descriptor_builder.h"
#include "usb/sysfs_descriptors.h"
#include "usb/uac1_audio_control.h"

inline constexpr ULONG kUac1TestTag = MakePoolTag('T', 'e', 's', 't');
inline constexpr UCHAR kControlInterface = 0;

class CUac1TestHal : public CAudioHal, public StubUacHal {
public:
    explicit CUac1TestHal(IUsbDevice* usb) : CAudioHal(nullptr), m_pUsb(usb) { m_pUsb->AddRef(); }
    ~CUac1TestHal() override { m_pUsb->Release(); }

    NTSTATUS QueryInterface(REFIID riid, PVOID* ppvObject) override { return CAudioHal::QueryInterface(riid, ppvObject); }
    ULONG AddRef() override { return CAudioHal::AddRef(); }
    ULONG Release() override { return CAudioHal::Release(); }
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override
    {
        if (ppvObject != nullptr && IsEqualGUIDAligned(riid, IID_IUsbDevice)) {
            return m_pUsb->QueryInterface(riid, ppvObject);
        }
        if (ppvObject != nullptr && IsEqualGUIDAligned(riid, IID_IUacHal)) {
            *ppvObject = static_cast<IUacHal*>(this);
            CAudioHal::AddRef();
            return STATUS_SUCCESS;
        }
        return CAudioHal::NonDelegatingQueryInterface(riid, ppvObject);
    }
    NTSTATUS InitFromDescriptors() override { return STATUS_SUCCESS; }
    void PowerChangeState(POWER_STATE) override {}

protected:
    // IUacHal: the renaming is recorded; the callback object is the HAL base's.
    PVOID UacCallbackObject() override { return m_pCallbackObject; }

private:
    IUsbDevice* m_pUsb;
};

// The class-specific AudioControl descriptors of a real device's interface 0 (tests/data/realdev), each whole.
inline std::vector<std::vector<uint8_t>> RealControlDescriptors(const std::string& folder)
{
    std::ifstream file(std::string(USBAUDIO_TEST_DATA) + "/realdev/" + folder + "/descriptors", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    sim::RawDescriptors raw;
    EXPECT_TRUE(sim::SplitSysfsDescriptors(bytes, &raw));
    std::vector<std::vector<uint8_t>> out;
    bool control = false;
    for (size_t at = 0; at + 2 <= raw.configuration.size() && raw.configuration[at] != 0;
         at += raw.configuration[at]) {
        const uint8_t* d = &raw.configuration[at];
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            control = d[2] == 0 && d[5] == 1 && d[6] == 1;
        } else if (control && d[1] == 0x24 && d[2] != 1) {
            out.emplace_back(d, d + d[0]);
        }
    }
    return out;
}

template <class TModel>
class UacEntityTest : public DriverKeyTest {
protected:
    void TearDown() override
    {
        TearDownEntities();
        DriverKeyTest::TearDown();
    }

    // Releases the entities, the HAL and the device, so that a table's next case plugs a new one.
    void TearDownEntities()
    {
        for (ITopoNode* e : entities) {
            e->Release();
        }
        entities.clear();
        if (hal != nullptr) {
            hal->Release();
            hal = nullptr;
        }
        if (usb != nullptr) {
            usb->Release();
            usb = nullptr;
        }
        ac.reset();
        isoBus.reset();
    }

    // The device with these class-specific AudioControl descriptors on interface 0.
    TModel& Plug(std::vector<std::vector<uint8_t>> descriptors)
    {
        sim::DescriptorBuilder builder;
        builder.Device(0x0D8C, 0x0102).Configuration().Interface(kControlInterface, 0, 0, 1, 1, 0);
        for (const auto& d : descriptors) {
            builder.Bytes(d);
        }
        isoBus = std::make_unique<IsoBus>(builder);
        ac = std::make_unique<TModel>(std::move(descriptors), kControlInterface);
        ac->Install(isoBus->Device());
        usb = new (NonPagedPoolNx, kUac1TestTag) BusDevice(*isoBus);
        usb->AddRef();
        hal = new (NonPagedPoolNx, kUac1TestTag) CUac1TestHal(usb);
        hal->AddRef();
        EXPECT_EQ(hal->Init(nullptr, fdo, nullptr, nullptr), STATUS_SUCCESS);
        return *ac;
    }

    // An entity of class T built from a descriptor by its initialisation init; kept until the test ends.
    template <class T, class TInit>
    T* BuildWith(TInit init, const std::vector<uint8_t>& descriptor, NTSTATUS expected = STATUS_SUCCESS)
    {
        T* entity = new (NonPagedPoolNx, kUac1TestTag) T(nullptr, 0);
        entity->AddRef();
        entities.push_back(static_cast<ITopoNode*>(entity));
        IAudioHal* h = hal;
        EXPECT_EQ((entity->*init)(descriptor.data(), h, h), expected);
        return entity;
    }

    // The HAL's node at a position (its id), borrowed.
    ITopoNode* HalNode(ULONG index)
    {
        ITopoNode* node = nullptr;
        EXPECT_EQ(hal->GetNode(index, &node), STATUS_SUCCESS);
        return node;
    }
    static std::vector<ULONG> Sources(ITopoNode* node)
    {
        std::vector<ULONG> ids(8);
        ULONG count = static_cast<ULONG>(ids.size());
        EXPECT_EQ(node->GetSources(&count, ids.data()), STATUS_SUCCESS);
        ids.resize(count);
        return ids;
    }

    std::optional<std::vector<uint8_t>> Stored(const char16_t* name)
    {
        auto value = Hive().GetValue(kSettings, name);
        if (!value.has_value()) {
            return std::nullopt;
        }
        return value->data;
    }
    void StoreUlong(const char16_t* name, ULONG v)
    {
        std::vector<uint8_t> b(4);
        std::memcpy(b.data(), &v, 4);
        Hive().SetValue(kSettings, name, REG_BINARY, b);
    }

    std::unique_ptr<TModel> ac;
    std::unique_ptr<IsoBus> isoBus;
    BusDevice* usb = nullptr;
    CUac1TestHal* hal = nullptr;
    std::vector<ITopoNode*> entities;
};

class Uac1EntityTest : public UacEntityTest<sim::Uac1AudioControl> {
protected:
    template <class T>
    T* Build(const std::vector<uint8_t>& descriptor, NTSTATUS expected = STATUS_SUCCESS)
    {
        return BuildWith<T>(&T::InitFromDescriptor, descriptor, expected);
    }
};
