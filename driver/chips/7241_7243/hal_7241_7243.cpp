// The 7241 and 7243 HALs and their creators.
#include "chips/7241_7243/hal_7241_7243.h"

#include "chips/7241_7243/chip_feature_units.h"
#include "chips/7241_7243/chip_terminals.h"
#include "function/uac1/uac1_feature_unit.h"
#include "hal/hal_creators.h"
#include "hal/uac10_descriptors.h"

namespace {

// These rows are handed to ChipCapabilities in Identify, together with the device's vendor and
// product ids.
constexpr ChipCapabilityRow kCapabilities7241[] = {
    {0, 0, 0, 0x3FE02F, 12, 0},
};

constexpr ChipCapabilityRow kCapabilities7243[] = {
    {0x1B1C, 0x0A06, 0x0A06, 0x24, 0, 0},
    {0, 0, 0, 0xF, 0, 0},
};

// These are the feature unit ids that get a chip class. BuildEntity takes the first row whose id
// matches the descriptor's unit id, and any unlisted id becomes a class feature unit.
const CChipHal1x::FeatureRow kFeatures7241[] = {
    {9, CChipHal1x::Make<CFeatureUnit7241A>},  {10, CChipHal1x::Make<CFeatureUnit7241C>},
    {11, CChipHal1x::Make<CFeatureUnit7241C>}, {12, CChipHal1x::Make<CFeatureUnit7241C>},
    {13, CChipHal1x::Make<CFeatureUnit7241B>}, {14, CChipHal1x::Make<CFeatureUnit7241B>},
};

const CChipHal1x::FeatureRow kFeatures7243[] = {
    {9, CChipHal1x::Make<CFeatureUnit7243A>},
    {10, CChipHal1x::Make<CFeatureUnit7243C>},
    {13, CChipHal1x::Make<CFeatureUnit7243B>},
};

const CChipHal1x::Traits kTraits7241 = {
    HAL_7241_TAG,
    kCapabilities7241,
    ARRAYSIZE(kCapabilities7241),
    kFeatures7241,
    ARRAYSIZE(kFeatures7241),
    CChipHal1x::Make<CInputTerminal7241>,
    CChipHal1x::Make<COutputTerminal7241>,
    0,
};

const CChipHal1x::Traits kTraits7243 = {
    HAL_7243_TAG,
    kCapabilities7243,
    ARRAYSIZE(kCapabilities7243),
    kFeatures7243,
    ARRAYSIZE(kFeatures7243),
    CChipHal1x::Make<CInputTerminal7243>,
    CChipHal1x::Make<COutputTerminal7243>,
    0x1B1C,
};

constexpr UCHAR SPEAKER_TERMINAL_ID = 6;

}  // namespace

// Refuses IID_IUacHal with STATUS_NOT_IMPLEMENTED and clears the out pointer when one is given.
// Every other interface is answered as the class UAC 1.0 HAL answers it.
NTSTATUS CChipHal1x::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    // The class HAL's parsing interface is not offered for the chips.
    if (IsEqualGUID(riid, IID_IUacHal)) {
        if (ppvObject != nullptr) {
            *ppvObject = nullptr;
        }
        return STATUS_NOT_IMPLEMENTED;
    }
    return CHalUAC10::NonDelegatingQueryInterface(riid, ppvObject);
}

NTSTATUS CChipHal1x::Identify(IUsbDevice* usb)
{
    UNREFERENCED_PARAMETER(usb);
    // The capability words depend only on the traits' rows and the device ids, so the USB device
    // is never asked.
    m_Capabilities = ChipCapabilities(m_Traits.capabilities, m_Traits.capabilityCount, m_VendorId, m_ProductId);
    return STATUS_SUCCESS;
}

NTSTATUS CChipHal1x::BuildEntity(UCHAR subtype, const UCHAR* d)
{
    // Switches on the AudioControl descriptor subtype. The descriptor d holds the terminal or unit
    // id in byte 3.
    switch (subtype) {
    case uac10::kAcInputTerminal:
        return m_Traits.inputTerminal(this, d);
    case uac10::kAcOutputTerminal:
        // This applies only when the traits name a vendor and the device has it. Output terminal
        // 6, whose type bytes 4 and 5 read 0x0301 (speaker), gets byte 4 set to 2, so its type
        // reads 0x0302 (headphones) when the terminal is built.
        if (m_Traits.speakerIsHeadphonesVendor != 0 && m_VendorId == m_Traits.speakerIsHeadphonesVendor &&
            d[3] == SPEAKER_TERMINAL_ID && d[4] == 0x01 && d[5] == 0x03) {
            // The descriptor lies in the device's cached configuration: the rest of the driver sees headphones.
            const_cast<UCHAR*>(d)[4] = 0x02;
        }
        return m_Traits.outputTerminal(this, d);
    case uac10::kAcFeatureUnit:
        for (ULONG i = 0; i < m_Traits.featureCount; ++i) {
            if (m_Traits.features[i].unitId == d[3]) {
                return m_Traits.features[i].make(this, d);
            }
        }
        // No row matched, so a plain class feature unit is built.
        return Make<CUac1FeatureUnit>(this, d);
    default:
        // Every other subtype is built as the class HAL builds it.
        return CHalUAC10::BuildEntity(subtype, d);
    }
}

CHal7241::CHal7241(PUNKNOWN outer, USHORT idVendor, USHORT idProduct)
    : CChipHal1x(outer, idVendor, idProduct, kTraits7241)
{
}

CHal7243::CHal7243(PUNKNOWN outer, USHORT idVendor, USHORT idProduct)
    : CChipHal1x(outer, idVendor, idProduct, kTraits7243)
{
}

// Creates a CHal7241 through the shared device-HAL creator, allocated under the 7241 pool tag.
NTSTATUS CreateHal7241(PUNKNOWN* unknown, PUNKNOWN outer, USHORT idVendor, USHORT idProduct)
{
    return CreateDeviceHal<CHal7241>(unknown, outer, idVendor, idProduct, HAL_7241_TAG);
}

NTSTATUS CreateHal7243(PUNKNOWN* unknown, PUNKNOWN outer, USHORT idVendor, USHORT idProduct)
{
    return CreateDeviceHal<CHal7243>(unknown, outer, idVendor, idProduct, HAL_7243_TAG);
}
