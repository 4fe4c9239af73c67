// PortCls for wave streams: the WaveCyclic stream a miniport makes for an open pin, the DMA channel of its
// cyclic buffer, service groups through which a stream asks for the port's service, signal-processing modes
// and content protection.
#pragma once

#include "platform/drmk.h"
#include "platform/ks_audio.h"
#include "platform/portcls.h"

DEFINE_GUID(IID_IServiceSink, 0x22C6AC64, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
DEFINE_GUID(IID_IServiceGroup, 0x22C6AC65, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
DEFINE_GUID(IID_IDmaChannel, 0x22C6AC61, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
DEFINE_GUID(IID_IMiniportWaveCyclicStream, 0xB4C90A28, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IMiniportAudioSignalProcessing, 0xB532678C, 0xBE50, 0x472D, 0x99, 0x73, 0x8A, 0x6F, 0x16, 0x59,
            0x49, 0x89);
DEFINE_GUID(IID_IDrmAudioStream, 0x1915C967, 0x3299, 0x48CB, 0xA3, 0xE4, 0x69, 0xFD, 0x1D, 0x1B, 0x30, 0x6E);

using PHYSICAL_ADDRESS = LARGE_INTEGER;
struct DMA_ADAPTER;
using PADAPTER_OBJECT = DMA_ADAPTER*;

// Something that can be serviced: a port's stream, or a group of them.
struct IServiceSink : public IUnknown {
    virtual void RequestService() = 0;
};
using PSERVICESINK = IServiceSink*;

// A group of sinks. RequestService on the group services every member; the delayed form does it after a
// time-out (negative: relative, in 100 ns units), once the group has been told to support it.
struct IServiceGroup : public IServiceSink {
    virtual NTSTATUS AddMember(PSERVICESINK ServiceSink) = 0;
    virtual void RemoveMember(PSERVICESINK ServiceSink) = 0;
    virtual void SupportDelayedService() = 0;
    virtual void RequestDelayedService(ULONGLONG ulDelay) = 0;
    virtual void CancelDelayedService() = 0;
};
using PSERVICEGROUP = IServiceGroup*;

// A new, empty service group with one reference.
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown);

// The cyclic buffer between the port and a wave stream. A miniport that keeps its own buffer answers this
// itself; the port then moves data only through CopyTo and CopyFrom.
struct IDmaChannel : public IUnknown {
    virtual NTSTATUS AllocateBuffer(ULONG BufferSize, PHYSICAL_ADDRESS* PhysicalAddressConstraint) = 0;
    virtual void FreeBuffer() = 0;
    virtual ULONG TransferCount() = 0;
    virtual ULONG MaximumBufferSize() = 0;
    virtual ULONG AllocatedBufferSize() = 0;
    virtual ULONG BufferSize() = 0;
    virtual void SetBufferSize(ULONG BufferSize) = 0;
    virtual PVOID SystemAddress() = 0;
    virtual PHYSICAL_ADDRESS PhysicalAddress() = 0;
    virtual PADAPTER_OBJECT GetAdapterObject() = 0;
    // Into the buffer (render) and out of it (capture); the buffer-side pointer lies inside the buffer.
    virtual void CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) = 0;
    virtual void CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) = 0;
};
using PDMACHANNEL = IDmaChannel*;

// The stream of one open wave pin.
struct IMiniportWaveCyclicStream : public IUnknown {
    virtual NTSTATUS SetFormat(KSDATAFORMAT* DataFormat) = 0;
    // The interval the port asked for (ms) and, out, the bytes of one interval; the result is the interval used.
    virtual ULONG SetNotificationFreq(ULONG Interval, PULONG FramingSize) = 0;
    virtual NTSTATUS SetState(KSSTATE State) = 0;
    // The byte offset in the cyclic buffer that the device has reached.
    virtual NTSTATUS GetPosition(PULONG Position) = 0;
    // A byte position into 100 ns units.
    virtual NTSTATUS NormalizePhysicalPosition(LONGLONG* PhysicalPosition) = 0;
    virtual void Silence(PVOID Buffer, ULONG ByteCount) = 0;
};
using PMINIPORTWAVECYCLICSTREAM = IMiniportWaveCyclicStream*;

// The signal-processing modes a pin offers.
struct IMiniportAudioSignalProcessing : public IUnknown {
    virtual NTSTATUS GetModes(ULONG Pin, GUID* SignalProcessingMode, ULONG* NumSignalProcessingModes) = 0;
};
using PMINIPORTAUDIOSIGNALPROCESSING = IMiniportAudioSignalProcessing*;

struct IDrmAudioStream : public IUnknown {
    virtual NTSTATUS SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights) = 0;
};
using PDRMAUDIOSTREAM = IDrmAudioStream*;
