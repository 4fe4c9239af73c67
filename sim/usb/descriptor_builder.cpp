// The descriptor builder.
#include "usb/descriptor_builder.h"

#include <set>

namespace sim {

DescriptorBuilder& DescriptorBuilder::Device(uint16_t idVendor, uint16_t idProduct, uint8_t iManufacturer,
                                             uint8_t iProduct, uint8_t iSerialNumber, uint16_t bcdDevice)
{
    // The whole descriptor is rebuilt, but bytes 4 to 6 are carried over, so DeviceClass may be
    // called before or after Device. bcdUSB is written as 00 02.
    m_device = {18, 1, 0x00, 0x02, m_device[4], m_device[5], m_device[6], 64, Lo(idVendor), Hi(idVendor),
                Lo(idProduct), Hi(idProduct), Lo(bcdDevice), Hi(bcdDevice), iManufacturer, iProduct,
                iSerialNumber, 1};
    return *this;
}

DescriptorBuilder& DescriptorBuilder::DeviceClass(uint8_t cls, uint8_t subClass, uint8_t protocol)
{
    m_device[4] = cls;
    m_device[5] = subClass;
    m_device[6] = protocol;
    return *this;
}

DescriptorBuilder& DescriptorBuilder::Configuration(uint8_t bConfigurationValue, uint8_t bmAttributes,
                                                    uint8_t maxPower)
{
    // Bytes 2 to 4 (total length and interface count) are left for ConfigurationDescriptor to fill
    // in.
    m_configHeader[5] = bConfigurationValue;
    m_configHeader[7] = bmAttributes;
    m_configHeader[8] = maxPower;
    return *this;
}

DescriptorBuilder& DescriptorBuilder::NumInterfaces(uint8_t count)
{
    m_numInterfaces = count;
    return *this;
}

DescriptorBuilder& DescriptorBuilder::Interface(uint8_t number, uint8_t alternate, uint8_t numEndpoints, uint8_t cls,
                                                uint8_t subClass, uint8_t protocol, uint8_t iInterface)
{
    // Interfaces and endpoints are appended in call order. numEndpoints is not checked against the
    // Endpoint calls that follow.
    return Bytes({9, 4, number, alternate, numEndpoints, cls, subClass, protocol, iInterface});
}

DescriptorBuilder& DescriptorBuilder::Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize,
                                               uint8_t interval)
{
    return Bytes({7, 5, address, attributes, Lo(maxPacketSize), Hi(maxPacketSize), interval});
}

DescriptorBuilder& DescriptorBuilder::Descriptor(std::initializer_list<uint8_t> body)
{
    // The length byte counts itself. The body {0x24, 0x01, 0x00} is stored as 04 24 01 00.
    m_body.push_back(static_cast<uint8_t>(body.size() + 1));
    m_body.insert(m_body.end(), body);
    return *this;
}

DescriptorBuilder& DescriptorBuilder::Bytes(const std::vector<uint8_t>& raw)
{
    m_body.insert(m_body.end(), raw.begin(), raw.end());
    return *this;
}

std::vector<uint8_t> DescriptorBuilder::ConfigurationDescriptor() const
{
    std::vector<uint8_t> out = m_configHeader;
    out.insert(out.end(), m_body.begin(), m_body.end());
    // The total covers the header plus every appended descriptor. A 9-byte header, a 9-byte
    // interface and a 7-byte endpoint give 25, stored as 19 00.
    uint16_t total = static_cast<uint16_t>(out.size());
    out[2] = Lo(total);
    out[3] = Hi(total);
    // A count set through NumInterfaces wins over the counted one.
    if (m_numInterfaces >= 0) {
        out[4] = static_cast<uint8_t>(m_numInterfaces);
    } else {
        std::set<uint8_t> numbers;
        // This walks the descriptors by their own length bytes, stopping at a length below 2 or
        // where the type and number bytes would run past the end. Distinct interface numbers are
        // counted, so alternates of one interface count once: interface 0, plus interface 1 at
        // alternates 0 and 1, gives 2.
        for (size_t i = 9; i + 2 < out.size() && out[i] >= 2; i += out[i]) {
            if (out[i + 1] == 4) {
                numbers.insert(out[i + 2]);
            }
        }
        out[4] = static_cast<uint8_t>(numbers.size());
    }
    return out;
}

std::vector<uint8_t> DescriptorBuilder::Sysfs() const
{
    // The device descriptor comes first, immediately followed by the configuration descriptor.
    std::vector<uint8_t> out = m_device;
    std::vector<uint8_t> config = ConfigurationDescriptor();
    out.insert(out.end(), config.begin(), config.end());
    return out;
}

}  // namespace sim
