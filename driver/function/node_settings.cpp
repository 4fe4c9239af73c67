// Node values in "Settings" and node-change notifications.
#include "function/node_settings.h"

#include "core/settings_registry.h"
#include "core/iaudio_hal.h"

NTSTATUS BuildNodeSettingPrefix(WCHAR (&prefix)[NODE_SETTING_PREFIX_CHARS], ULONG nodeId, ULONG outputKind)
{
    // Node id 3 and output kind 5 give "Unit03_ 5_": %02d pads the id with a zero, %2d pads the
    // kind with a space. A name longer than 18 characters makes the call fail rather than return a
    // cut name.
    return RtlStringCchPrintfW(prefix, NODE_SETTING_PREFIX_CHARS, u"%s%02d_%2d_", u"Unit", nodeId, outputKind);
}

NTSTATUS AccessNodeSetting(PDEVICE_OBJECT deviceObject, ULONG operation, ULONG nodeId, ULONG outputKind,
                           ULONG channel, PVOID value, ULONG size)
{
    WCHAR prefix[NODE_SETTING_PREFIX_CHARS];
    NTSTATUS status = BuildNodeSettingPrefix(prefix, nodeId, outputKind);
    if (!NT_SUCCESS(status)) {
        // A cut name would read or overwrite another node's value.
        return status;
    }
    // The operation and size pass through unchanged; the channel is the index the registry helper
    // appends to the prefix.
    return RegistryAccessSettingsIndexed(deviceObject, operation, value, size, prefix, channel);
}

void PublishNodeChange(PVOID callbackObject, ULONG nodeId)
{
    if (callbackObject == nullptr) {
        return;
    }
    // Zero-initialised so every field other than type, subtype and node id reaches the subscribers
    // as zero.
    NodeChangeNotification notification = {};
    notification.Type = NODE_CHANGE_TYPE;
    notification.Subtype = NODE_CHANGE_SUBTYPE_VALUE;
    notification.NodeId = nodeId;
    // Each registered callback receives the notification as its first argument and NULL as its
    // second.
    ExNotifyCallback(callbackObject, &notification, nullptr);
}

NTSTATUS AccessNodeSingleSetting(PDEVICE_OBJECT deviceObject, ULONG operation, ULONG nodeId, PVOID value,
                                 ULONG size)
{
    WCHAR name[NODE_SINGLE_SETTING_CHARS];
    // Node id 7 gives "Unit07_"; unlike AccessNodeSetting's prefix the name holds no output kind,
    // so it does not change with the kind.
    NTSTATUS status = RtlStringCchPrintfW(name, NODE_SINGLE_SETTING_CHARS, u"%s%02d_", u"Unit", nodeId);
    if (!NT_SUCCESS(status)) {
        // A name that does not fit is refused rather than cut, since a cut name would address
        // another node's value.
        return status;
    }
    return RegistryAccessSettings(deviceObject, operation, value, size, name);
}

NTSTATUS AccessNodeIndexedSetting(PDEVICE_OBJECT deviceObject, ULONG operation, ULONG nodeId, ULONG index,
                                  PVOID value, ULONG size)
{
    WCHAR name[NODE_SINGLE_SETTING_CHARS];
    NTSTATUS status = RtlStringCchPrintfW(name, NODE_SINGLE_SETTING_CHARS, u"%s%02d_", u"Unit", nodeId);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The name is the same as AccessNodeSingleSetting's; only the index handed to the registry
    // helper sets these values apart.
    return RegistryAccessSettingsIndexed(deviceObject, operation, value, size, name, index);
}
