// The choice of the device HAL. The device HALs arrive with their own parts of the driver; until the factory
// knows them no device can be served, and start-up fails here.
#include "core/usb_audio_device.h"

NTSTATUS CUsbAudioDevice::CreateHal() { return STATUS_NOT_IMPLEMENTED; }
