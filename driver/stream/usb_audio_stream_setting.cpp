// CUsbAudioStream: selecting an AudioStreaming alternate setting with its sampling rate, and the opening that
// the USB Audio Class 1.0 streams share.
#include "stream/usb_audio_stream.h"

namespace {

constexpr UCHAR SET_CUR = 0x01;
constexpr USHORT SAMPLING_FREQ_CONTROL = 0x0100;

constexpr UCHAR CS_ENDPOINT = 0x25;
constexpr UCHAR EP_GENERAL = 0x01;

static_assert(GET_SELECT_INTERFACE_REQUEST_SIZE(1) == 56 + 24, "a select-interface request is 56 + 24 per pipe");
static_assert(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136, "a class request is 136 bytes");

// Whether the setting's class-specific descriptor of the endpoint declares the sampling frequency control (bit 0
// of its bmAttributes). A device stalls a request to a control it does not have.
BOOLEAN DeclaresSamplingControl(PUSB_CONFIGURATION_DESCRIPTOR Config, PUSB_INTERFACE_DESCRIPTOR Interface,
                                UCHAR Endpoint)
{
    const UCHAR* end = reinterpret_cast<const UCHAR*>(Config) + Config->wTotalLength;
    const UCHAR* d = reinterpret_cast<const UCHAR*>(Interface) + Interface->bLength;
    BOOLEAN ours = FALSE;
    while (d + 2 <= end && d[0] >= 2 && d + d[0] <= end && d[1] != USB_INTERFACE_DESCRIPTOR_TYPE) {
        if (d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && d[0] >= 7) {
            ours = d[2] == Endpoint;
        } else if (ours && d[1] == CS_ENDPOINT && d[0] >= 4 && d[2] == EP_GENERAL) {
            return (d[3] & 1) != 0;
        }
        d += d[0];
    }
    return FALSE;
}

}  // namespace

NTSTATUS CUsbAudioStream::SelectStreamingSetting(UCHAR AlternateSetting, StreamClient* Client, BOOLEAN In,
                                                BOOLEAN EndpointRate)
{
    IUsbDevice* device = QueryUsbDevice();
    if (device == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (m_pInterfaceInfo != NULL) {
        ExFreePoolWithTag(m_pInterfaceInfo, USB_TRANSFER_TAG);
        m_pInterfaceInfo = NULL;
    }
    PUSB_CONFIGURATION_DESCRIPTOR config = device->GetConfigurationDescriptor();
    PUSB_INTERFACE_DESCRIPTOR iface =
        config == NULL ? NULL
                       : USBD_ParseConfigurationDescriptorEx(config, config, static_cast<LONG>(m_InterfaceNumber),
                                                             AlternateSetting, 1, 2, -1);
    if (iface == NULL) {
        device->Release();
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG size = GET_SELECT_INTERFACE_REQUEST_SIZE(iface->bNumEndpoints);
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, USB_TRANSFER_TAG));
    if (urb == NULL) {
        device->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(urb, size);
    UsbBuildSelectInterfaceRequest(urb, static_cast<USHORT>(size), device->GetConfigurationHandle(),
                                   static_cast<UCHAR>(m_InterfaceNumber), AlternateSetting);
    NTSTATUS status = device->SubmitUrb(urb);
    if (NT_SUCCESS(status)) {
        const USHORT length = urb->UrbSelectInterface.Interface.Length;
        m_pInterfaceInfo =
            static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolWithTag(NonPagedPoolNx, length, USB_TRANSFER_TAG));
        if (m_pInterfaceInfo == NULL) {
            // Without a copy of its pipes the setting cannot be used: give the bandwidth back.
            const ULONG zeroSize = GET_SELECT_INTERFACE_REQUEST_SIZE(0);
            RtlZeroMemory(urb, zeroSize);
            UsbBuildSelectInterfaceRequest(urb, static_cast<USHORT>(zeroSize), device->GetConfigurationHandle(),
                                           static_cast<UCHAR>(m_InterfaceNumber), 0);
            device->SubmitUrb(urb);
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlCopyMemory(m_pInterfaceInfo, &urb->UrbSelectInterface.Interface, length);
        }
    }
    ExFreePoolWithTag(urb, USB_TRANSFER_TAG);
    if (!NT_SUCCESS(status)) {
        device->Release();
        return status;
    }
    m_AlternateSetting = AlternateSetting;
    m_DataPipeIndex = NO_DATA_PIPE;
    for (ULONG i = 0; i < m_pInterfaceInfo->NumberOfPipes && i < NO_DATA_PIPE; ++i) {
        const BOOLEAN pipeIn = (m_pInterfaceInfo->Pipes[i].EndpointAddress & 0x80) != 0;
        if (pipeIn == In) {
            m_DataPipeIndex = static_cast<UCHAR>(i);
        }
    }
    const BOOLEAN dataPipe = HasDataPipe();
    NTSTATUS rateStatus = STATUS_SUCCESS;
    BOOLEAN rateControl = FALSE;
    if (EndpointRate && Client != NULL && dataPipe) {
        const ULONG rate = Client->Format.Format.nSamplesPerSec;
        UCHAR data[3] = {static_cast<UCHAR>(rate), static_cast<UCHAR>(rate >> 8), static_cast<UCHAR>(rate >> 16)};
        URB request;
        RtlZeroMemory(&request, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
        UsbBuildVendorRequest(&request, URB_FUNCTION_CLASS_ENDPOINT, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              USBD_TRANSFER_DIRECTION_OUT, 0, SET_CUR, SAMPLING_FREQ_CONTROL,
                              m_pInterfaceInfo->Pipes[m_DataPipeIndex].EndpointAddress, data, NULL, sizeof(data),
                              NULL);
        rateStatus = device->SubmitUrb(&request);
        rateControl = DeclaresSamplingControl(config, iface, m_pInterfaceInfo->Pipes[m_DataPipeIndex].EndpointAddress);
    }
    if (AlternateSetting != 0) {
        device->AddActivity();
    } else {
        device->ReleaseActivity();
    }
    device->Release();
    if (!dataPipe && (AlternateSetting != 0 || Client != NULL)) {
        // A setting without an endpoint of the stream's direction carries no stream: its transfers would name a
        // pipe it does not have. The caller gives the bandwidth back as for any failed setting.
        return STATUS_DEVICE_DATA_ERROR;
    }
    // A capture endpoint that has the control must take the rate; one without it runs at its setting's only rate
    // and refuses the request.
    return In && rateControl ? rateStatus : STATUS_SUCCESS;
}

NTSTATUS CUsbAudioStream::OpenStreaming(StreamClient* Client, ULONG* CurrentFrame)
{
    if (Client == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    m_EngineLock.Lock();
    WAVEFORMATEXTENSIBLE format;
    RtlCopyMemory(&format, &Client->Format, sizeof(format));
    ULONG setting = 0;
    NTSTATUS status = IsFormatSupported(&format);
    if (NT_SUCCESS(status)) {
        status = FindAlternateSetting(&format, &setting);
    }
    if (!NT_SUCCESS(status)) {
        m_EngineLock.Unlock();
        return status;
    }
    const ULONG block = format.Format.nBlockAlign;
    const ULONG rate = format.Format.nSamplesPerSec;
    ULONG ms = Client->MsPerTransfer != 0 ? Client->MsPerTransfer : 1;
    ULONG transfers = Client->Transfers;
    if (m_Capture && ms * transfers < 10) {
        // Capture keeps at least 10 ms in flight.
        transfers = (10 + ms - 1) / ms;
    }
    if (transfers > MAX_STREAM_TRANSFERS) {
        transfers = MAX_STREAM_TRANSFERS;
    }
    const ULONG packetsPerMs = GetPacketsPerFrame(static_cast<UCHAR>(setting));
    if (packetsPerMs == 0 || block == 0) {
        // An endpoint served less than once per millisecond cannot carry the stream's packets.
        m_EngineLock.Unlock();
        return STATUS_NOT_SUPPORTED;
    }
    if (InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&m_StreamState), 1, 0) != 0) {
        m_EngineLock.Unlock();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (m_Capture) {
        Client->Transfers = transfers;
    }
    m_MsPerTransfer = ms;
    m_Transfers = transfers;
    m_PacketsPerMs = packetsPerMs;
    // 40 ms of audio, rounded up to whole frames.
    m_BufferSize = ((format.Format.nAvgBytesPerSec + 24) / 25 + block - 1) / block * block;
    ULONG dataBytes;
    if (m_Capture) {
        m_FramesPerPacket = GetFramesPerPacket(static_cast<UCHAR>(setting), &format);
        dataBytes = block * ms * packetsPerMs * m_FramesPerPacket;
    } else {
        m_FramesPerPacket = rate / (packetsPerMs * 1000);
        // Room for the most frames a packet can carry at the highest rate the stream may send.
        dataBytes = ((rate + m_RateHeadroom) / 1000 / packetsPerMs + 1) * block * ms * packetsPerMs;
    }
    status = OpenTransfers(Client, static_cast<UCHAR>(setting), dataBytes, m_StreamingBufferTag);
    if (!NT_SUCCESS(status)) {
        if (m_AlternateSetting != 0) {
            // The setting was taken but its rate refused: give the bandwidth back.
            SelectAlternateSetting(0, NULL);
        }
        if (m_pInterfaceInfo != NULL) {
            ExFreePoolWithTag(m_pInterfaceInfo, USB_TRANSFER_TAG);
            m_pInterfaceInfo = NULL;
        }
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&m_StreamState), 0);
        m_EngineLock.Unlock();
        return status;
    }
    m_ReadPosition = 0;
    m_WritePosition = 0;
    InterlockedExchange(&m_TransfersInFlight, 0);
    if (CurrentFrame != NULL) {
        *CurrentFrame = GetCurrentFrame();
    }
    m_EngineLock.Unlock();
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioStream::TransferStatus(PIRP Irp, PURB Urb)
{
    const NTSTATUS status = Irp->IoStatus.Status;
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return USBD_ERROR(Urb->UrbHeader.Status) ? STATUS_UNSUCCESSFUL : status;
}
