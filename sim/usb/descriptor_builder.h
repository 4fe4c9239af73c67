// A compact builder of USB descriptors for test fixtures and built-in device profiles: a device descriptor
// and one configuration whose interfaces, endpoints and class-specific descriptors follow in the order given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace sim {

class DescriptorBuilder {
public:
    // The device descriptor (USB 2.0, bMaxPacketSize0 64, one configuration).
    DescriptorBuilder& Device(uint16_t idVendor, uint16_t idProduct, uint8_t iManufacturer = 0, uint8_t iProduct = 0,
                              uint8_t iSerialNumber = 0, uint16_t bcdDevice = 0x0100);
    DescriptorBuilder& DeviceClass(uint8_t cls, uint8_t subClass, uint8_t protocol);
    // The configuration's own fields; bNumInterfaces is counted from the interfaces unless given here.
    DescriptorBuilder& Configuration(uint8_t bConfigurationValue = 1, uint8_t bmAttributes = 0x80,
                                     uint8_t maxPower = 50);
    DescriptorBuilder& NumInterfaces(uint8_t count);
    DescriptorBuilder& Interface(uint8_t number, uint8_t alternate, uint8_t numEndpoints, uint8_t cls,
                                 uint8_t subClass, uint8_t protocol, uint8_t iInterface = 0);
    DescriptorBuilder& Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize, uint8_t interval);
    // Any other descriptor, given without its length byte (added here): type, subtype, fields...
    DescriptorBuilder& Descriptor(std::initializer_list<uint8_t> body);
    DescriptorBuilder& Bytes(const std::vector<uint8_t>& raw);

    std::vector<uint8_t> DeviceDescriptor() const { return m_device; }
    // The whole configuration descriptor with wTotalLength and bNumInterfaces filled in.
    std::vector<uint8_t> ConfigurationDescriptor() const;
    // Both, as the sysfs "descriptors" file lays them out.
    std::vector<uint8_t> Sysfs() const;

private:
    std::vector<uint8_t> m_device = std::vector<uint8_t>(18, 0);
    std::vector<uint8_t> m_configHeader{9, 2, 0, 0, 0, 1, 0, 0x80, 50};
    std::vector<uint8_t> m_body;
    int m_numInterfaces = -1;
};

// Little-endian bytes of a 16-bit and 24-bit value, for class-specific descriptors.
inline uint8_t Lo(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }
inline uint8_t Hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }

}  // namespace sim
