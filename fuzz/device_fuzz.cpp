#include "device_fuzz.h"

#include <memory>
#include <vector>

#include "core/usb_audio_device.h"
#include "hal/hal_identification.h"
#include "hal/uac10_descriptors.h"
#include "machine/machine.h"
#include "platform/host/kernel_host.h"
#include "usb/descriptor_builder.h"
#include "usb/usb_physical_device.h"

namespace {

// Takes every format and engine and keeps nothing.
class NullSink : public uac10::IStreamingSink, public uac10::IControlSink {
public:
    NTSTATUS AddFormat(const WAVEFORMATEXTENSIBLE&, UCHAR) override { return STATUS_SUCCESS; }
    NTSTATUS OnStreamInterface(UCHAR, UCHAR link, bool* capture) override
    {
        *capture = (link & 1) != 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS OnStreamInterfaceEnd(UCHAR) override { return STATUS_SUCCESS; }
    NTSTATUS OnEntity(UCHAR, const UCHAR* d, ULONG length) override
    {
        UCHAR ids[uac10::kMaxSources];
        uac10::EntitySources(d, length, ids, ARRAYSIZE(ids));
        return STATUS_SUCCESS;
    }
};

void RunWalks(const std::vector<uint8_t>& config)
{
    NullSink sink;
    const ULONG length = static_cast<ULONG>(config.size());
    const LONG ac = uac10::FindInterface(config.data(), length, 9, 1, 1);
    if (ac >= 0) {
        uac10::WalkControlInterface(config.data() + ac, length - ULONG(ac), &sink);
    }
    const LONG as = uac10::FindInterface(config.data(), length, 9, 1, 2);
    if (as >= 0) {
        uac10::WalkStreamingInterfaces(config.data(), length, ULONG(as), &sink);
    }
}

void RunDevice(const std::vector<uint8_t>& config, const std::vector<uint8_t>& answers, bool highSpeed,
               const std::u16string* identification)
{
    sim::Machine machine;
    sim::DescriptorBuilder b;
    b.Device(0x1209, 0x7A02, 1, 2);
    std::map<uint8_t, std::u16string> strings{{1, u"Fuzz"}, {2, u"Fuzzed device"}};
    if (identification) {
        strings[kIdentificationString] = *identification;
    }
    sim::UsbDevice model(b.DeviceDescriptor(), config, strings, highSpeed);
    size_t next = 0;
    model.SetControlHandler([&answers, &next](const sim::ControlSetup& setup, std::vector<uint8_t>& data) {
        if (answers.empty()) {
            return USBD_STATUS(USBD_STATUS_STALL_PID);
        }
        for (auto& byte : data) {
            byte = answers[next++ % answers.size()];
        }
        return USBD_STATUS(USBD_STATUS_SUCCESS);
    });
    sim::UsbPhysicalDevice bus(model);
    sim::PluggedDevice* plugged = machine.Plug(bus);
    PDRIVER_OBJECT driver = platform::CreateDriverObject(u"\\Driver\\usbaudio");
    PDEVICE_OBJECT fdo = nullptr;
    if (IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &fdo) == STATUS_SUCCESS) {
        PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(fdo, plugged->pdo);
        auto* device = new (NonPagedPoolNx, USB_AUDIO_DEVICE_TAG) CUsbAudioDevice(nullptr);
        if (device != nullptr) {
            device->AddRef();
            if (NT_SUCCESS(device->Init(nullptr, fdo, lower, plugged->pdo))) {
                device->Start();
                machine.Kernel().Sleep(20);
                device->Stop();
            }
            device->Release();
        }
        IoDetachDevice(lower);
        IoDeleteDevice(fdo);
    }
    platform::DeleteDriverObject(driver);
    machine.Unplug(plugged);
}

}  // namespace

void RunDeviceFuzzInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096) {
        return;
    }
    const uint8_t flags = data[0];
    std::vector<uint8_t> body(data + 1, data + size);

    // The identification string: up to 8 characters from the end of the input.
    std::u16string identification;
    if ((flags & 2) != 0) {
        for (size_t i = 0; i < 8 && i < body.size(); ++i) {
            identification.push_back(static_cast<char16_t>(body[body.size() - 1 - i]));
        }
    }

    sim::DescriptorBuilder b;
    b.Device(0x1209, 0x7A02).Configuration(1, 0x80, 50).NumInterfaces(4).Bytes(body);
    const std::vector<uint8_t> config = b.ConfigurationDescriptor();
    RunWalks(config);
    RunDevice(config, body, (flags & 1) != 0, (flags & 2) != 0 ? &identification : nullptr);
}
