// What the render benchmarks share: the whole render road (the audio engine keeping a wave pin of the WaveCyclic
// port fed, the wave miniport and its stream in front of the USB stream the device's HAL lists), and the
// reference of the bus alone (data transfers kept in flight straight from their completion routine).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <cstring>
#include <ctime>
#include <vector>

#include "clients/audio_engine.h"
#include "core/iaudio_hal.h"
#include "filters/miniport_wave_cyclic.h"
#include "machine/machine.h"
#include "platform/host/ks_filter.h"
#include "platform/host/wave_port.h"
#include "platform/usb.h"
#include "usb/usb_physical_device.h"

// A device model plugged into a machine with a virtual clock, as the bus stand-ins of the tests see a bus:
// Process (a URB answered synchronously), Pdo, Device and SelectConfiguration (setting 0 of every interface).
struct PluggedBench {
    explicit PluggedBench(sim::UsbDevice& device) : model(device), config(device.ConfigurationBytes())
    {
        bus = std::make_unique<sim::UsbPhysicalDevice>(device, 1);
        plugged = machine.Plug(*bus);
        pdo = plugged->pdo;
    }
    ~PluggedBench()
    {
        machine.Unplug(plugged);
        bus.reset();
    }
    NTSTATUS Process(PURB urb) { return sim::UsbPhysicalDevice::SubmitUrbAndWait(pdo, urb); }
    PDEVICE_OBJECT Pdo() const { return pdo; }
    sim::UsbDevice& Device() { return model; }
    USBD_CONFIGURATION_HANDLE SelectConfiguration()
    {
        auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
        std::vector<USBD_INTERFACE_LIST_ENTRY> list(c->bNumInterfaces + 1);
        for (LONG i = 0; i < c->bNumInterfaces; ++i) {
            list[i].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(c, c, i, 0, -1, -1, -1);
        }
        PURB urb = USBD_CreateConfigurationRequestEx(c, list.data());
        Process(urb);
        USBD_CONFIGURATION_HANDLE handle = urb->UrbSelectConfiguration.ConfigurationHandle;
        ExFreePool(urb);
        return handle;
    }
    // The pipe of the first endpoint of an interface's setting.
    USBD_PIPE_HANDLE SelectInterface(UCHAR interfaceNumber, UCHAR alternate)
    {
        alignas(8) UCHAR raw[GET_SELECT_INTERFACE_REQUEST_SIZE(4)] = {};
        auto* sel = reinterpret_cast<PURB>(raw);
        UsbBuildSelectInterfaceRequest(sel, sizeof(raw), SelectConfiguration(), interfaceNumber, alternate);
        Process(sel);
        return sel->UrbSelectInterface.Interface.Pipes[0].PipeHandle;
    }

    sim::UsbDevice& model;
    std::vector<uint8_t> config;
    sim::Machine machine;
    std::unique_ptr<sim::UsbPhysicalDevice> bus;
    sim::PluggedDevice* plugged = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
};

inline void ReportRate(benchmark::State& state, double audioSeconds, double cpuSeconds)
{
    state.counters["audio_s_per_cpu_s"] = audioSeconds / cpuSeconds;
    state.SetIterationTime(cpuSeconds);
}

// Runs the road for that many seconds of machine time; returns the CPU seconds it took.
inline double RunWaveRenderRoad(sim::Machine& machine, IAudioHal* hal, PDEVICE_OBJECT fdo,
                                const WAVEFORMATEXTENSIBLE& format, int64_t seconds)
{
    PUNKNOWN miniport = nullptr;
    CreateMiniportWaveCyclic(&miniport, CLSID_PortWaveCyclic, nullptr, NonPagedPoolNx, 0);
    PPORT port = nullptr;
    platform::ks::NewPortWaveCyclic(&port);
    port->Init(fdo, nullptr, miniport, hal, nullptr);
    miniport->Release();

    KSDATAFORMAT_WAVEFORMATEXTENSIBLE pin = {};
    pin.DataFormat.FormatSize = sizeof pin;
    pin.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    pin.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    pin.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    pin.WaveFormatExt = format;
    std::vector<UCHAR> pinFormat(sizeof pin);
    std::memcpy(pinFormat.data(), &pin, sizeof pin);
    UCHAR value = 0;
    auto* engine = new sim::AudioEngine(machine.Kernel());
    engine->Open(port, pinFormat, {}, [&](UCHAR* data, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i) {
            data[i] = value++;
        }
    });
    // Streaming alone is timed: closing the pin (the converter's and the streams' buffers freed) comes after.
    const std::clock_t start = std::clock();
    engine->Start();
    machine.Kernel().Sleep(seconds * 1000);
    const double cpu = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    engine->Stop();
    delete engine;
    platform::ks::ReleaseMiniport(port);
    port->Release();
    return cpu;
}

// The reference: transfers of packets x packetBytes on the pipe, each resubmitted by its completion routine.
class BusAlone {
public:
    BusAlone(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe, ULONG transfers, ULONG packets, ULONG packetBytes)
        : m_pdo(pdo), m_pipe(pipe), m_packets(packets), m_packetBytes(packetBytes), m_slots(transfers)
    {
        for (auto& s : m_slots) {
            s.irp = IoAllocateIrp(static_cast<CCHAR>(pdo->StackSize + 1), FALSE);
            s.urb.assign(GET_ISO_URB_SIZE(packets), 0);
            s.data.assign(packets * packetBytes, 0x5A);
        }
    }
    ~BusAlone()
    {
        for (auto& s : m_slots) {
            IoFreeIrp(s.irp);
        }
    }
    // Runs for that many seconds of machine time; returns the CPU seconds it took.
    double Run(sim::Machine& machine, int64_t seconds)
    {
        const std::clock_t start = std::clock();
        m_inFlight = static_cast<LONG>(m_slots.size());
        for (auto& s : m_slots) {
            Submit(s);
        }
        machine.Kernel().Sleep(seconds * 1000);
        m_running = false;
        machine.Kernel().WaitFor([&] { return m_inFlight == 0; }, 1000);
        return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    }

private:
    struct Slot {
        PIRP irp;
        std::vector<uint8_t> urb;
        std::vector<uint8_t> data;
    };
    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto* self = static_cast<BusAlone*>(context);
        for (Slot& s : self->m_slots) {
            if (s.irp == irp) {
                IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
                if (self->m_running) {
                    self->Submit(s);
                } else {
                    InterlockedDecrement(&self->m_inFlight);
                }
            }
        }
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    void Submit(Slot& s)
    {
        auto* urb = reinterpret_cast<PURB>(s.urb.data());
        auto& t = urb->UrbIsochronousTransfer;
        std::fill(s.urb.begin(), s.urb.end(), 0);
        t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        t.Hdr.Length = static_cast<USHORT>(s.urb.size());
        t.PipeHandle = m_pipe;
        t.TransferFlags = USBD_START_ISO_TRANSFER_ASAP;
        t.NumberOfPackets = m_packets;
        t.TransferBuffer = s.data.data();
        t.TransferBufferLength = static_cast<ULONG>(s.data.size());
        for (ULONG k = 0; k < m_packets; ++k) {
            t.IsoPacket[k].Offset = k * m_packetBytes;
            t.IsoPacket[k].Length = m_packetBytes;
        }
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(s.irp);
        sp->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        sp->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        sp->Parameters.Others.Argument1 = urb;
        IoSetCompletionRoutine(s.irp, Completed, this, TRUE, TRUE, TRUE);
        IoCallDriver(m_pdo, s.irp);
    }

    PDEVICE_OBJECT m_pdo;
    USBD_PIPE_HANDLE m_pipe;
    ULONG m_packets;
    ULONG m_packetBytes;
    std::vector<Slot> m_slots;
    volatile bool m_running = true;
    volatile LONG m_inFlight = 0;
};
