// Where the device-bound nodes keep their values: one REG_BINARY value per node, output kind and channel in the
// "Settings" subkey, named "Unit%02d_%2d_" (node id, output kind) followed by the channel index.
#pragma once

#include "platform/kernel.h"

// Characters of the name prefix, terminator included.
inline constexpr ULONG NODE_SETTING_PREFIX_CHARS = 19;

NTSTATUS BuildNodeSettingPrefix(WCHAR (&prefix)[NODE_SETTING_PREFIX_CHARS], ULONG nodeId, ULONG outputKind);

// Reads (REGISTRY_READ) or writes (REGISTRY_WRITE) the value of one channel. A read that finds no value, or one
// longer than size, leaves the target as it was.
NTSTATUS AccessNodeSetting(PDEVICE_OBJECT deviceObject, ULONG operation, ULONG nodeId, ULONG outputKind,
                           ULONG channel, PVOID value, ULONG size);

// Tells the subscribers of a HAL's callback object that a node's value changed; nothing without an object.
void PublishNodeChange(PVOID callbackObject, ULONG nodeId);

// Characters of a single-value name ("Unit%02d_" and the node id), terminator included.
inline constexpr ULONG NODE_SINGLE_SETTING_CHARS = 16;

// Reads or writes the one value a selector, output-type selector or custom node keeps, named "Unit%02d_" with
// the node id. A read that finds no value, or one longer than size, leaves the target as it was.
NTSTATUS AccessNodeSingleSetting(PDEVICE_OBJECT deviceObject, ULONG operation, ULONG nodeId, PVOID value,
                                 ULONG size);

// Reads or writes one of the indexed values a node with parameters keeps: "Unit%02d_" with the node id, then the
// index. A read that finds no value, or one longer than size, leaves the target as it was.
NTSTATUS AccessNodeIndexedSetting(PDEVICE_OBJECT deviceObject, ULONG operation, ULONG nodeId, ULONG index,
                                  PVOID value, ULONG size);
