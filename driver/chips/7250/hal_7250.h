// CHal7250: the HAL of the 7250 chip. A USB Audio Class 1.0 HAL whose capability words come from the chip
// variant and the device id, whose feature units carry the chip's effect nodes, and whose render endpoints take
// eight channels from Windows and give the device two.
#pragma once

#include "chips/7241_7243/hal_7241_7243.h"

class CHal7250 : public CChipHal1x {
public:
    CHal7250(PUNKNOWN outer, USHORT idVendor, USHORT idProduct);

    NTSTATUS NewStreamEngine(BOOLEAN capture, UCHAR interfaceNumber, ULONG terminalNode,
                             CUsbAudioStream** stream) override;
    // Every render format is offered as 7.1 of the setting's sample size; capture formats stay as they are.
    void OfferFormat(BOOLEAN capture, WAVEFORMATEXTENSIBLE* format) override;

    // 5 or 6 once identified, 0 before.
    UCHAR ChipVariant() const { return m_ChipVariant; }

protected:
    // The variant is the digit that follows "KVQ411" in the identification string; any other text is a chip
    // this HAL does not know (STATUS_UNSUCCESSFUL).
    NTSTATUS Identify(IUsbDevice* usb) override;

private:
    UCHAR m_ChipVariant = 0;
};

// The capability words of a 7250 device of that variant (5 or 6); FALSE for another variant.
BOOLEAN Capabilities7250(UCHAR variant, USHORT idVendor, USHORT idProduct, HalCapabilities* caps);
