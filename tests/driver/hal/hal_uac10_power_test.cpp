// Power changes of the generic 1.0 HAL: back in D0 every node writes its cached value to the device again; a
// repeated state or a state outside D0-D3 changes nothing.
#include "uac10_device_fixture.h"

namespace {

class HalPower : public Uac10DeviceTest {
protected:
    void Power(int state)
    {
        POWER_STATE s{};
        s.DeviceState = DEVICE_POWER_STATE(state);
        power->PowerChangeState(s);
    }
    // Class SET_CUR requests the device received since the last call.
    size_t SetCurrents()
    {
        size_t count = 0;
        for (const auto& r : device->usb->Requests()) {
            count += r.control && r.setup.Type() == 1 && r.setup.bmRequestType < 0x80 && r.setup.bRequest == 0x01;
        }
        device->usb->ClearRequests();
        return count;
    }

    IAdapterPowerManagement* power = nullptr;
};

TEST_F(HalPower, D0ReappliesNodesOnlyAfterALowerState)
{
    ASSERT_EQ(Start(sim::FindProfile("headset")->make()), STATUS_SUCCESS);
    ASSERT_EQ(object->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&power)), STATUS_SUCCESS);
    SetCurrents();

    Power(PowerDeviceD0);
    EXPECT_EQ(SetCurrents(), 0u) << "already in D0";
    // Values outside D0-D3 are ignored: the HAL stays in D0 and the next D0 is a repeat.
    for (int state : {0, 5}) {
        Power(state);
        Power(PowerDeviceD0);
        EXPECT_EQ(SetCurrents(), 0u) << state;
    }
    Power(PowerDeviceD3);
    EXPECT_EQ(SetCurrents(), 0u) << "nothing is written going down";
    Power(PowerDeviceD0);
    // The headset's feature unit has a mute and a stereo volume; each writes its cached value.
    EXPECT_GE(SetCurrents(), 2u);
    power->Release();
}

}  // namespace
