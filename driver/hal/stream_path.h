// The stream path walk that every HAL runs after creating a stream engine: which topology nodes belong to the
// engine's signal path, the nodes the HAL adds where a path lacks a mute control (and, before Windows Vista, a
// selector on capture paths), and the linking of output-type selectors to the nodes upstream of them.
#pragma once

#include "core/audio_hal.h"
#include "core/ptr_list.h"
#include "stream/usb_audio_stream.h"

// A ring of node ids: empty when both positions are equal, so at most STREAM_PATH_RING - 1 wait at a time.
inline constexpr ULONG STREAM_PATH_RING = 20;
// Sources read of one node, and outside output terminals searched per render engine.
inline constexpr ULONG STREAM_PATH_MAX_SOURCES = 12;
inline constexpr ULONG STREAM_PATH_MAX_STARTS = 10;

// Fills the engine's units from the stream terminal node (capture) or from every outside output terminal that
// reaches it (render). tag: the HAL's pool tag for the nodes it creates.
NTSTATUS FindStreamPath(CAudioHal* hal, CUsbAudioStream* engine, ULONG streamTerminalNodeId);
NTSTATUS AddPathUnits(CAudioHal* hal, CUsbAudioStream* engine, ULONG startNodeId);
// The topology completion: a soft mute on a bare terminal-to-terminal path, a selector before Vista.
// entities: the HAL's unit list (the AudioControl entities), whose output terminal gets the added node.
// mixersAsTerminals (2.0): the mixers on a longer capture path first become stereo-mix input terminals.
NTSTATUS CompleteStreamTopology(CAudioHal* hal, CPtrList* entities, CUsbAudioStream* engine, ULONG tag,
                                BOOLEAN mixersAsTerminals = FALSE);
// Gives every output-type selector its listeners upstream.
void LinkOutputTypeSelectors(CAudioHal* hal);
