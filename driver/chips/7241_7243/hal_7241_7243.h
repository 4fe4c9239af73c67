// CHal7241 and CHal7243: the HALs of the 7241 and 7243 chips. They are USB Audio Class 1.0 HALs whose capability
// words come from the device id, whose terminals and some feature units are the chips' own classes, and which
// offer no IUacHal.
#pragma once

#include "hal/chip_capability_rows.h"
#include "hal/hal_uac10.h"

inline constexpr ULONG HAL_7241_TAG = MakePoolTag('7', '2', '4', '1');
inline constexpr ULONG HAL_7243_TAG = MakePoolTag('7', '2', '4', '3');

class CChipHal1x : public CHalUAC10 {
public:
    using MakeEntity = NTSTATUS (*)(CChipHal1x* hal, const UCHAR* descriptor);
    // The feature unit class a unit id gets; every other id is a class feature unit.
    struct FeatureRow {
        UCHAR unitId;
        MakeEntity make;
    };
    struct Traits {
        ULONG tag;  // the HAL, its entities and streams
        const ChipCapabilityRow* capabilities;
        ULONG capabilityCount;
        const FeatureRow* features;
        ULONG featureCount;
        MakeEntity otherFeature;  // every feature unit without a row (NULL: the class feature unit)
        MakeEntity inputTerminal;
        MakeEntity outputTerminal;
        // Vendor whose speaker output terminal 6 is really the headset's headphones (0: none).
        USHORT speakerIsHeadphonesVendor;
    };

    CChipHal1x(PUNKNOWN outer, USHORT idVendor, USHORT idProduct, const Traits& traits)
        : CHalUAC10(outer, idVendor, idProduct), m_Traits(traits)
    {
    }

    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;
    NTSTATUS BuildEntity(UCHAR subtype, const UCHAR* descriptor) override;
    // The class walk and source links, without the generic HAL's check of the 1B1C:0A04 headset's terminals: a
    // chip device with those ids is not that headset.
    NTSTATUS ParseControlInterface(PUSB_INTERFACE_DESCRIPTOR descriptor, ULONG length) override
    {
        return ParseControlEntities(descriptor, length, FALSE);
    }

    template <class T>
    static NTSTATUS Make(CChipHal1x* hal, const UCHAR* descriptor)
    {
        const ULONG place = static_cast<ULONG>(hal->Units()->GetCount());
        IAudioHal* self = hal;
        return hal->AdoptUnit(new (NonPagedPoolNx, hal->m_Traits.tag) T(nullptr, place),
                              [&](T* entity) { return entity->InitFromDescriptor(descriptor, self, self); });
    }

protected:
    NTSTATUS Identify(IUsbDevice* usb) override;

private:
    const Traits& m_Traits;
};

class CHal7241 : public CChipHal1x {
public:
    CHal7241(PUNKNOWN outer, USHORT idVendor, USHORT idProduct);
};

class CHal7243 : public CChipHal1x {
public:
    CHal7243(PUNKNOWN outer, USHORT idVendor, USHORT idProduct);
};
