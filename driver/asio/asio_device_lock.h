// What the ASIO service's files share: the device object, the holder of its ASIO lock for an operation's whole
// run, and the reference of a user event by handle.
#pragma once

#include "core/usb_audio_device.h"

using AsioLockHold = CKMutexLockHold;

// References the user event behind a handle of the calling process (EVENT_MODIFY_STATE, user mode).
NTSTATUS ReferenceAsioUserEvent(HANDLE handle, PKEVENT* event);
