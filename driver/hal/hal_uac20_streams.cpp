// The stream engines of the 2.0 HAL.
#include "hal/hal_uac20.h"
#include "stream/usb_audio_stream.h"

NTSTATUS CHalUAC20::NewStreamEngine(BOOLEAN capture, UCHAR interfaceNumber, ULONG terminalNode, ULONG,
                                    CUsbAudioStream** stream)
{
    // The engine keeps the formats and the signal path; it does not open, so the endpoint is listed but does
    // not stream.
    return InitStreamEngine(new (NonPagedPoolNx, UAC2_HAL_TAG) CUsbAudioStream(nullptr, interfaceNumber, terminalNode),
                            capture, stream);
}
