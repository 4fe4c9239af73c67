// The private requests of the ASIO driver: create, close and buffered device-control requests on a file opened
// through the ASIO interface, served by the device object's IAsioDevice.
#pragma once

#include "core/iaudio_hal.h"

// Whether a request belongs to a file opened through the ASIO interface.
BOOLEAN IsAsioFile(PIRP Irp);

// Each completes the request (a stop may stay pending) and answers its status.
NTSTATUS AsioDispatchCreate(IAudioHal* Hal, PIRP Irp);
NTSTATUS AsioDispatchClose(IAudioHal* Hal, PIRP Irp);
NTSTATUS AsioDispatchDeviceControl(IAudioHal* Hal, PIRP Irp);
