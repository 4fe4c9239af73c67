// The stream engines of the 2.0 HAL: each runs off the clock node of its terminal's clock source.
#include "hal/hal_uac20.h"
#include "stream/usb20_capture_stream.h"
#include "stream/usb20_render_stream.h"

NTSTATUS CHalUAC20::NewStreamEngine(BOOLEAN capture, UCHAR interfaceNumber, ULONG terminalNode, ULONG clockNode,
                                    CUsbAudioStream** stream)
{
    CUsbAudioStream* made = nullptr;
    if (capture) {
        made = new (NonPagedPoolNx, UAC2_HAL_TAG) CUsb20CaptureStream(nullptr, interfaceNumber, terminalNode, clockNode);
    } else {
        made = new (NonPagedPoolNx, UAC2_HAL_TAG) CUsb20RenderStream(nullptr, interfaceNumber, terminalNode, clockNode);
    }
    return InitStreamEngine(made, capture, stream);
}
