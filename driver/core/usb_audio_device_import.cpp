// The settings file's import at start-up. The file reader arrives with the settings-file importer; until then
// there is nothing to import and the stored "IniVersion" stays as it is.
#include "core/usb_audio_device.h"

NTSTATUS CUsbAudioDevice::ImportSettingsFile(PDEVICE_OBJECT FunctionalDevice)
{
    UNREFERENCED_PARAMETER(FunctionalDevice);
    return STATUS_NOT_IMPLEMENTED;
}
