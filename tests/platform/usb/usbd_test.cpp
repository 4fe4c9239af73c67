// The USBD helper calls: descriptor walks that stop at malformed descriptors, and the SELECT_CONFIGURATION
// request's layout.
#include <gtest/gtest.h>

#include "platform/kernel.h"
#include "platform/usb.h"
#include "support/kernel_fixture.h"
#include "usb/descriptor_builder.h"

namespace {

// Interfaces 0, 2 and 3 (with two alternate settings of 2), class-specific descriptors in between.
std::vector<uint8_t> GappedConfiguration()
{
    // As the tests read them, the Interface arguments start with interface number, alternate
    // setting, endpoint count and class. Four interface descriptors cover three interface numbers.
    return sim::DescriptorBuilder()
        .Device(0x1234, 0x5678)
        .Interface(0, 0, 0, 1, 1, 0)
        .Descriptor({0x24, 0x01, 0x00, 0x01, 0x09, 0x00, 0x02, 2, 3})
        .Interface(2, 0, 0, 1, 2, 0)
        .Interface(2, 1, 1, 1, 2, 0)
        .Descriptor({0x24, 0x01, 0x01, 0x01, 0x01, 0x00})
        .Endpoint(0x01, 0x09, 192, 1)
        .Interface(3, 0, 2, 3, 0, 0)
        .Endpoint(0x83, 0x03, 8, 10)
        .Endpoint(0x04, 0x03, 8, 10)
        .ConfigurationDescriptor();
}

TEST(UsbdParse, FindsInterfacesBySettingAndCriteria)
{
    std::vector<uint8_t> bytes = GappedConfiguration();
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    // The count is of distinct interface numbers (0, 2, 3), not of interface descriptors. There
    // are four of those.
    EXPECT_EQ(config->bNumInterfaces, 3);

    // -1 matches any value for that criterion. This asks for interface 2, alternate setting 1,
    // which has one endpoint.
    PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(config, config, 2, 1, -1, -1, -1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->bNumEndpoints, 1);
    // No interface 1 exists, so the walk reaches the end and returns null.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, config, 1, 0, -1, -1, -1), nullptr);
    // Matching by class alone finds the only interface whose class is 3.
    d = USBD_ParseConfigurationDescriptorEx(config, config, -1, -1, 3, -1, -1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->bInterfaceNumber, 3);
    // From a start position past the first match the walk goes on.
    PUSB_INTERFACE_DESCRIPTOR first = USBD_ParseConfigurationDescriptorEx(config, config, 2, -1, -1, -1, -1);
    PUSB_INTERFACE_DESCRIPTOR second = USBD_ParseConfigurationDescriptorEx(
        config, reinterpret_cast<PUCHAR>(first) + first->bLength, 2, -1, -1, -1, -1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->bAlternateSetting, 1);

    // The walk starts at interface 2 alternate 0, which has no endpoints. It does not stop at
    // interface boundaries, so it passes alternate 1 and the class-specific descriptor to endpoint
    // 0x01.
    PUSB_COMMON_DESCRIPTOR e = USBD_ParseDescriptors(config, config->wTotalLength, first, USB_ENDPOINT_DESCRIPTOR_TYPE);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(e)->bEndpointAddress, 0x01);
}

TEST(UsbdParse, MalformedDescriptorsEndTheWalk)
{
    std::vector<uint8_t> bytes = GappedConfiguration();
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    // A zero length in the class-specific descriptor after interface 0 hides everything behind it.
    std::vector<uint8_t> zero = bytes;
    // Offset 18 is the 9-byte configuration plus the 9-byte interface 0. That byte is the bLength
    // of the class-specific descriptor that follows.
    zero[18] = 0;
    auto* z = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(zero.data());
    EXPECT_NE(USBD_ParseConfigurationDescriptorEx(z, z, 0, 0, -1, -1, -1), nullptr);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(z, z, 2, 0, -1, -1, -1), nullptr);
    // A total length that cuts a descriptor in half: the cut one is not answered.
    config->wTotalLength = static_cast<USHORT>(9 + 9 + 9 + 4);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, config, 2, 0, -1, -1, -1), nullptr);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(nullptr, nullptr, 0, 0, -1, -1, -1), nullptr);
}

class UsbdRequest : public KernelTest {};

TEST_F(UsbdRequest, ConfigurationRequestLaysOutOneRecordPerInterface)
{
    std::vector<uint8_t> bytes = GappedConfiguration();
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    // The fourth entry stays zeroed. Its null InterfaceDescriptor ends the list.
    USBD_INTERFACE_LIST_ENTRY list[4] = {};
    list[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(config, config, 0, 0, -1, -1, -1);
    list[1].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(config, config, 2, 0, -1, -1, -1);
    list[2].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(config, config, 3, 0, -1, -1, -1);

    PURB urb = USBD_CreateConfigurationRequestEx(config, list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, config);
    // The URB's built-in interface record is replaced by one record per listed interface.
    // Interfaces 0 and 2 alternate 0 have no pipes, and interface 3 has two.
    size_t expected = sizeof(_URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION) +
                      2 * GET_USBD_INTERFACE_SIZE(0) + GET_USBD_INTERFACE_SIZE(2);
    EXPECT_EQ(urb->UrbHeader.Length, expected);
    // The first record lies inside the URB itself, and each next record follows the previous one
    // by its size.
    EXPECT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
    EXPECT_EQ(reinterpret_cast<PUCHAR>(list[1].Interface),
              reinterpret_cast<PUCHAR>(list[0].Interface) + GET_USBD_INTERFACE_SIZE(0));
    EXPECT_EQ(list[2].Interface->InterfaceNumber, 3);
    EXPECT_EQ(list[2].Interface->NumberOfPipes, 2u);
    EXPECT_EQ(list[2].Interface->Length, GET_USBD_INTERFACE_SIZE(2));
    // Pipes that the caller did not set get the default maximum transfer size.
    EXPECT_EQ(list[2].Interface->Pipes[1].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
    // One past the last pipe ends no later than the reported URB length.
    EXPECT_LE(reinterpret_cast<PUCHAR>(&list[2].Interface->Pipes[2]), reinterpret_cast<PUCHAR>(urb) + expected);
    // The URB comes from pool, and the caller frees it.
    ExFreePool(urb);
}

}  // namespace
