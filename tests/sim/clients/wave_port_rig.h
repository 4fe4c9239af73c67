// A WaveCyclic port with the real wave miniport, over one endpoint engine that is also a USB stream double
// offering 16-bit stereo PCM at one rate: what a registered wave subdevice holds, without a device.
#pragma once

#include <gtest/gtest.h>

#include "driver/filters/usb_stream_double.h"
#include "filters/miniport_wave_cyclic.h"
#include "platform/host/wave_port.h"

class WavePortRig {
protected:
    void Build(ULONG capture, ULONG rate)
    {
        hal = new (NonPagedPoolNx, wave_fakes::FAKE_TAG) wave_fakes::FakeHal();
        hal->AddRef();
        usb = new (NonPagedPoolNx, wave_fakes::FAKE_TAG) wave_fakes::UsbStreamDouble(capture);
        usb->AddRef();
        usb->formats = {wave_fakes::EngineFormat(KSDATAFORMAT_SUBTYPE_PCM, 2, rate, 16, 16)};
        hal->engines.push_back(usb);
        PUNKNOWN miniport = nullptr;
        ASSERT_EQ(CreateMiniportWaveCyclic(&miniport, CLSID_PortWaveCyclic, nullptr, NonPagedPoolNx, 0), STATUS_SUCCESS);
        ASSERT_EQ(platform::ks::NewPortWaveCyclic(&port), STATUS_SUCCESS);
        ASSERT_EQ(port->Init(hal->GetDeviceObject(), nullptr, miniport, static_cast<IAudioHal*>(hal), nullptr),
                  STATUS_SUCCESS);
        miniport->Release();
    }
    // As when the subdevice goes: the miniport holds its port.
    void ReleaseRig()
    {
        if (port != nullptr) {
            platform::ks::ReleaseMiniport(port);
            port->Release();
            port = nullptr;
        }
        if (hal != nullptr) {
            hal->Release();
            hal = nullptr;
        }
    }

    wave_fakes::FakeHal* hal = nullptr;
    wave_fakes::UsbStreamDouble* usb = nullptr;
    PPORT port = nullptr;
};
