// ISubdeviceInfo: what the subdevice installers ask of both miniports: the bridge pin of a unit, the name under
// which the subdevice registers, and letting go of the port when the registration fails.
#pragma once

#include "platform/com.h"

DEFINE_GUID(IID_ISubdeviceInfo, 0x1C704CEB, 0x6111, 0x4878, 0xA9, 0xAF, 0x05, 0x75, 0xE1, 0xC7, 0x9F, 0x76);

struct ISubdeviceInfo : public IUnknown {
    // In: a unit id (the wave miniport fills its streaming terminal's id); out: the bridge pin.
    virtual NTSTATUS FindBridgePin(ULONG* pin) = 0;
    // The subdevice name, owned by the miniport.
    virtual NTSTATUS GetName(PWSTR* name) = 0;
    // Drops the miniport's references on the port its Init was given. The port holds the miniport from its Init
    // on and the miniport the port; only the subdevice's unregistration breaks that cycle, so an installer whose
    // registration failed after the port's Init calls this before it releases both, or neither is ever freed.
    virtual void ReleasePort() = 0;

protected:
    ~ISubdeviceInfo() = default;
};
using PSUBDEVICEINFO = ISubdeviceInfo*;
