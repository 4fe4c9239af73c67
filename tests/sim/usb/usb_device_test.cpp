// The simulated USB device: descriptors and strings, configuration and interface selection, class and vendor
// requests, injected failures, and the import of real devices' raw descriptors.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/kernel.h"
#include "support/kernel_fixture.h"
#include "usb/descriptor_builder.h"
#include "usb/sysfs_descriptors.h"
#include "usb/usb_device.h"

namespace {

using sim::DescriptorBuilder;
using sim::UsbDevice;
using sim::UsbFault;

// There are two interfaces. Interface 0 has one setting and a class-specific descriptor. Interface
// 1 has setting 0 with no endpoint and setting 1 with one isochronous OUT endpoint 0x01 of 192
// bytes, followed by its class-specific endpoint descriptor. The select test relies on this
// layout.
sim::DescriptorBuilder Headset()
{
    sim::DescriptorBuilder b;
    b.Device(0x0D8C, 0x0102, 1, 2)
        .Interface(0, 0, 0, 1, 1, 0)
        .Descriptor({0x24, 0x01, 0x00, 0x01, 0x09, 0x00, 0x01, 1})
        .Interface(1, 0, 0, 1, 2, 0)
        .Interface(1, 1, 1, 1, 2, 0)
        .Descriptor({0x24, 0x01, 0x01, 0x01, 0x01, 0x00})
        .Endpoint(0x01, 0x09, 192, 1)
        .Descriptor({0x25, 0x01, 0x01, 0x00, 0x00, 0x00});
    return b;
}

std::unique_ptr<UsbDevice> MakeDevice(const DescriptorBuilder& b)
{
    // "Headset  " keeps its two trailing spaces, so its string descriptor is 2 + 2 × 9 = 20 bytes,
    // as DescriptorsAndStrings checks.
    return std::make_unique<UsbDevice>(b.DeviceDescriptor(), b.ConfigurationDescriptor(),
                                       std::map<uint8_t, std::u16string>{{1, u"Maker"}, {2, u"Headset  "}});
}

// The URB is returned by value but points at buffer, so buffer must stay alive for as long as the
// URB is processed.
URB DescriptorUrb(UCHAR type, UCHAR index, USHORT language, PVOID buffer, ULONG length)
{
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, index, language, buffer,
                                 nullptr, length, nullptr);
    return urb;
}

TEST(SimUsbDevice, DescriptorsAndStrings)
{
    auto dev = MakeDevice(Headset());
    UCHAR buf[300] = {};

    URB urb = DescriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buf, 18);
    ASSERT_EQ(dev->Process(&urb, 0).status, STATUS_SUCCESS);
    // TransferBufferLength is rewritten to the number of bytes the device actually returned.
    EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 18u);
    EXPECT_EQ(reinterpret_cast<PUSB_DEVICE_DESCRIPTOR>(buf)->idVendor, 0x0D8C);

    // A short read of the configuration gives its header; a full one everything.
    urb = DescriptorUrb(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, buf, 9);
    ASSERT_EQ(dev->Process(&urb, 0).status, STATUS_SUCCESS);
    USHORT total = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buf)->wTotalLength;
    // A 9-byte read returns only the configuration header. Its wTotalLength tells the caller how
    // much to ask for next. The full read with 300 bytes of room then returns exactly that many.
    EXPECT_EQ(total, dev->ConfigurationBytes().size());
    urb = DescriptorUrb(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, buf, sizeof(buf));
    ASSERT_EQ(dev->Process(&urb, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, total);

    // Strings: the language list, a string in a listed language, an unknown language or index stalls.
    urb = DescriptorUrb(USB_STRING_DESCRIPTOR_TYPE, 0, 0, buf, 255);
    ASSERT_EQ(dev->Process(&urb, 0).status, STATUS_SUCCESS);
    // The language list is 2 header bytes plus one 2-byte LANGID, which gives 4 bytes holding only
    // 0x0409.
    EXPECT_EQ(buf[0], 4);
    EXPECT_EQ(buf[2] | (buf[3] << 8), 0x0409);
    urb = DescriptorUrb(USB_STRING_DESCRIPTOR_TYPE, 2, 0x0409, buf, 255);
    ASSERT_EQ(dev->Process(&urb, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(buf[0], 2 + 2 * 9);
    EXPECT_EQ(buf[1], USB_STRING_DESCRIPTOR_TYPE);
    EXPECT_EQ(buf[2], 'H');
    // 0x0407 is not in the language list, so the request stalls even though string 2 exists.
    urb = DescriptorUrb(USB_STRING_DESCRIPTOR_TYPE, 2, 0x0407, buf, 255);
    EXPECT_EQ(dev->Process(&urb, 0).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
    // No string is registered for index 9, so this request fails.
    urb = DescriptorUrb(USB_STRING_DESCRIPTOR_TYPE, 9, 0x0409, buf, 255);
    EXPECT_EQ(dev->Process(&urb, 0).status, STATUS_UNSUCCESSFUL);

    // A raw string is answered as it stands, cut to the buffer.
    dev->SetRawString(3, {40, 3, 'A', 0});
    urb = DescriptorUrb(USB_STRING_DESCRIPTOR_TYPE, 3, 0x0409, buf, 255);
    ASSERT_EQ(dev->Process(&urb, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 4u);
    EXPECT_EQ(buf[0], 40);
}

class SimUsbSelect : public KernelTest {};

TEST_F(SimUsbSelect, ConfigurationAndInterfaceGiveHandlesAndPipes)
{
    auto dev = MakeDevice(Headset());
    std::vector<uint8_t> bytes = dev->ConfigurationBytes();
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    // There are two entries for the two interfaces and a third left zeroed.
    // USBD_CreateConfigurationRequestEx stops at the entry whose InterfaceDescriptor is null.
    USBD_INTERFACE_LIST_ENTRY list[3] = {};
    // The three -1 arguments match any class, subclass and protocol, so only the interface number
    // and alternate setting choose the descriptor.
    list[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(config, config, 0, 0, -1, -1, -1);
    list[1].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(config, config, 1, 0, -1, -1, -1);
    // The URB is allocated from pool, sized for the listed interfaces, and released with
    // ExFreePool after the checks.
    PURB urb = USBD_CreateConfigurationRequestEx(config, list);
    ASSERT_NE(urb, nullptr);
    ASSERT_EQ(dev->Process(urb, 0).status, STATUS_SUCCESS);
    // The handle is kept after the URB is freed, because every select-interface request below must
    // name it.
    USBD_CONFIGURATION_HANDLE handle = urb->UrbSelectConfiguration.ConfigurationHandle;
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(dev->ConfigurationValue(), 1);
    EXPECT_EQ(list[1].Interface->Class, 1);
    EXPECT_EQ(list[1].Interface->SubClass, 2);
    EXPECT_EQ(dev->InterfaceOfHandle(list[1].Interface->InterfaceHandle), 1);
    EXPECT_EQ(dev->AlternateSetting(1), 0);
    ExFreePool(urb);

    // Alternate setting 1 of interface 1 has one isochronous pipe.
    alignas(8) UCHAR raw[GET_SELECT_INTERFACE_REQUEST_SIZE(1)] = {};
    auto* sel = reinterpret_cast<PURB>(raw);
    UsbBuildSelectInterfaceRequest(sel, sizeof(raw), handle, 1, 1);
    ASSERT_EQ(dev->Process(sel, 0).status, STATUS_SUCCESS);
    const USBD_PIPE_INFORMATION& pipe = sel->UrbSelectInterface.Interface.Pipes[0];
    EXPECT_EQ(sel->UrbSelectInterface.Interface.NumberOfPipes, 1u);
    EXPECT_EQ(pipe.EndpointAddress, 0x01);
    EXPECT_EQ(pipe.MaximumPacketSize, 192);
    EXPECT_EQ(pipe.PipeType, UsbdPipeTypeIsochronous);
    EXPECT_EQ(dev->EndpointOfPipe(pipe.PipeHandle), 0x01);
    EXPECT_EQ(dev->AlternateSetting(1), 1);

    // A setting that does not exist, or a wrong configuration handle, is refused.
    UsbBuildSelectInterfaceRequest(sel, sizeof(raw), handle, 1, 5);
    EXPECT_EQ(dev->Process(sel, 0).status, STATUS_INVALID_PARAMETER);
    // The address of raw is passed as the configuration handle. It is not the handle the selection
    // returned, so the request is refused.
    UsbBuildSelectInterfaceRequest(sel, sizeof(raw), raw, 1, 0);
    EXPECT_EQ(dev->Process(sel, 0).status, STATUS_INVALID_PARAMETER);
    // A record too short for its pipes is refused.
    UsbBuildSelectInterfaceRequest(sel, GET_SELECT_INTERFACE_REQUEST_SIZE(0), handle, 1, 1);
    EXPECT_EQ(dev->Process(sel, 0).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(dev->AlternateSetting(1), 1);
}

TEST(SimUsbDevice, ClassAndVendorRequestsReachTheHandler)
{
    auto dev = MakeDevice(Headset());
    URB urb{};
    UCHAR data[4] = {};
    // Without a handler, class requests stall.
    UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN, 0, 0x81, 0x0200, 0x0200, data, nullptr, 2, nullptr);
    // With no control handler installed, the device has nothing to answer a class request with, so
    // it stalls.
    EXPECT_EQ(dev->Process(&urb, 0).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);

    std::vector<sim::ControlSetup> seen;
    // The handler records each setup it receives. For IN requests it answers three bytes whatever
    // wLength asked for.
    dev->SetControlHandler([&](const sim::ControlSetup& s, std::vector<uint8_t>& d) {
        seen.push_back(s);
        if (s.In()) {
            d = {0x00, 0xF6, 0x77};  // one byte more than asked: the device model cuts it
        }
        return USBD_STATUS_SUCCESS;
    });
    UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN, 0, 0x81, 0x0200, 0x0200, data, nullptr, 2, nullptr);
    ASSERT_EQ(dev->Process(&urb, 0).status, STATUS_SUCCESS);
    // The URB asked for 2 bytes, so the third byte 0x77 is dropped. The length reports 2 and
    // data[2] keeps its 0.
    EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, 2u);
    EXPECT_EQ(data[1], 0xF6);
    EXPECT_EQ(data[2], 0);
    UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_OUT, 0, 0x05, 0x1234, 0, data, nullptr, 1, nullptr);
    ASSERT_EQ(dev->Process(&urb, 0).status, STATUS_SUCCESS);
    ASSERT_EQ(seen.size(), 2u);
    // The setup is built from the URB. A class request to an interface with direction IN gives
    // 0xA1, and wIndex passes through as given.
    EXPECT_EQ(seen[0].bmRequestType, 0xA1);
    EXPECT_EQ(seen[0].wIndex, 0x0200);
    // A vendor request to the device with direction OUT gives 0x40.
    EXPECT_EQ(seen[1].bmRequestType, 0x40);
    EXPECT_EQ(seen[1].wValue, 0x1234);
    EXPECT_EQ(seen[1].wLength, 1);
}

TEST(SimUsbDevice, InjectedFaults)
{
    auto dev = MakeDevice(Headset());
    UCHAR buf[18];
    struct Case {
        UsbFault fault;
        bool pending;
        NTSTATUS status;
        USBD_STATUS usbd;
    } cases[] = {
        {UsbFault::Stall, false, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID},
        {UsbFault::Fail, false, STATUS_UNSUCCESSFUL, USBD_STATUS_REQUEST_FAILED},
        {UsbFault::NoAnswer, true, STATUS_PENDING, USBD_STATUS_PENDING},
        {UsbFault::NotConnected, false, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE},
    };
    for (const Case& c : cases) {
        // Each rule is filtered to device-descriptor requests with a count of 1. So exactly the
        // next such request fails, and the one after it in the loop succeeds.
        dev->InjectFault(c.fault, UsbDevice::DescriptorType(USB_DEVICE_DESCRIPTOR_TYPE), 1);
        URB urb = DescriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buf, 18);
        sim::UsbAnswer a = dev->Process(&urb, 0);
        // NoAnswer does not finish the request: the answer is marked pending, with STATUS_PENDING
        // in both statuses. A bus can hold such a request until it is cancelled.
        EXPECT_EQ(a.pending, c.pending);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(urb.UrbHeader.Status, c.usbd);
        // The rule was for one request: the next one is answered.
        urb = DescriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buf, 18);
        EXPECT_EQ(dev->Process(&urb, 0).status, STATUS_SUCCESS);
    }
    // A rule that does not match leaves the request alone; a rule without a count stays.
    dev->InjectFault(UsbFault::Stall, UsbDevice::Function(URB_FUNCTION_CLASS_INTERFACE));
    URB urb = DescriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buf, 18);
    EXPECT_EQ(dev->Process(&urb, 0).status, STATUS_SUCCESS);
    // With no filter and no count, every request fails, as the three tries in a row show.
    dev->InjectFault(UsbFault::Fail);
    for (int i = 0; i < 3; ++i) {
        urb = DescriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buf, 18);
        EXPECT_EQ(dev->Process(&urb, 0).status, STATUS_UNSUCCESSFUL);
    }
    // ClearFaults removes both rules still in place, the class-interface stall and the unfiltered
    // failure.
    dev->ClearFaults();
    urb = DescriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buf, 18);
    EXPECT_EQ(dev->Process(&urb, 0).status, STATUS_SUCCESS);
}

TEST(SimUsbImport, SplitsTheSysfsLayout)
{
    DescriptorBuilder b = Headset();
    sim::RawDescriptors raw;
    // In the sysfs layout the device descriptor is followed by the configuration bytes. The split
    // must find where the first configuration ends from its own header.
    std::vector<uint8_t> bytes = b.Sysfs();
    bytes.push_back(0xEE);  // a second configuration's bytes are not part of the first
    ASSERT_TRUE(sim::SplitSysfsDescriptors(bytes, &raw));
    EXPECT_EQ(raw.device, b.DeviceDescriptor());
    EXPECT_EQ(raw.configuration, b.ConfigurationDescriptor());

    std::string error;
    // Cutting 10 bytes leaves the configuration shorter than its wTotalLength. The split fails and
    // sets an error text, while the three-byte input is too short even for a device descriptor.
    std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 10);
    EXPECT_FALSE(sim::SplitSysfsDescriptors(cut, &raw, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(sim::SplitSysfsDescriptors({1, 2, 3}, &raw));

    std::map<uint8_t, std::u16string> strings;
    ASSERT_TRUE(sim::ParseStringTable(R"({"1": "Caf\u00e9", "2": "B"})", &strings));
    EXPECT_EQ(strings[1], u"Caf\u00e9");
    // Keys must be string indexes, so a non-numeric key is rejected, and so is a top-level array.
    EXPECT_FALSE(sim::ParseStringTable(R"({"x": "B"})", &strings));
    EXPECT_FALSE(sim::ParseStringTable("[1]", &strings));
}

TEST(SimUsbImport, RealDevices)
{
    struct Case {
        const char* folder;
        USHORT vid;
        USHORT pid;
        UCHAR interfaces;
        const char16_t* product;
    } cases[] = {
        {"uac1-gamepad-054c-0ce6", 0x054C, 0x0CE6, 4, u"Wireless Controller"},
        {"uac1-djplayer-08e4-0157", 0x08E4, 0x0157, 5, u"PIONEER CDJ-850"},
        {"uac2-dac-2d87-c002", 0x2D87, 0xC002, 2, u"Cayin RU7"},
    };
    for (const Case& c : cases) {
        std::string error;
        // Each case loads one folder of captured descriptors under the test data directory. error
        // explains why when the load returns nullptr.
        auto dev = sim::LoadSysfsDevice(std::string(USBAUDIO_TEST_DATA) + "/realdev/" + c.folder, true, &error);
        ASSERT_NE(dev, nullptr) << c.folder << ": " << error;
        EXPECT_EQ(dev->DeviceDescriptor().idVendor, c.vid);
        EXPECT_EQ(dev->DeviceDescriptor().idProduct, c.pid);
        auto* config = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(dev->ConfigurationBytes().data());
        EXPECT_EQ(config->bNumInterfaces, c.interfaces) << c.folder;
        UCHAR buf[256] = {};
        URB urb = DescriptorUrb(USB_STRING_DESCRIPTOR_TYPE, dev->DeviceDescriptor().iProduct, 0x0409, buf, 256);
        ASSERT_EQ(dev->Process(&urb, 0).status, STATUS_SUCCESS) << c.folder;
        // The string descriptor's 2-byte header is skipped. bLength minus 2, halved, gives the
        // number of UTF-16 code units; a 20-byte descriptor holds 9 characters.
        std::u16string text(reinterpret_cast<const char16_t*>(buf + 2), (buf[0] - 2) / 2);
        EXPECT_EQ(text, c.product);
    }
    // A path that does not exist gives nullptr, with the optional arguments left at their
    // defaults.
    EXPECT_EQ(sim::LoadSysfsDevice("/nonexistent"), nullptr);
}

}  // namespace
