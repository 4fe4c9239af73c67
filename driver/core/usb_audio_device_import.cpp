// The settings file's import at start-up: a newer file's profile for this device goes into "Settings" before the
// device HAL restores its controls. Only the reader's own allocation failing fails the start; any other failure
// leaves the registry as it was and "IniVersion" unchanged, so the file is tried again at the next start.
#include "core/ini_file.h"
#include "core/settings_registry.h"
#include "core/usb_audio_device.h"

NTSTATUS CUsbAudioDevice::ImportSettingsFile(PDEVICE_OBJECT FunctionalDevice)
{
    PAGED_CODE();

    // The constructor sets every member, as the zeroed block it is placed in would hold them.
    auto* ini = new (NonPagedPoolNx, INI_FILE_TAG) CIniFile(FunctionalDevice);
    if (ini == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    if (NT_SUCCESS(ini->Init())) {
        ULONG fileVersion = ini->ReadVersion();
        ULONG storedVersion = 0;
        if (!NT_SUCCESS(RegistryAccessSettings(FunctionalDevice, REGISTRY_READ, &storedVersion,
                                               sizeof(storedVersion), u"IniVersion"))) {
            storedVersion = 0;
        }
        if (storedVersion < fileVersion && NT_SUCCESS(ini->OpenProfile()) && NT_SUCCESS(ini->ApplyProfile())) {
            RegistryAccessSettings(FunctionalDevice, REGISTRY_WRITE, &fileVersion, sizeof(fileVersion),
                                   u"IniVersion");
        }
    }
    ini->Cleanup();
    delete ini;
    return STATUS_SUCCESS;
}
