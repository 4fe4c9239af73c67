// The argument checks the kit operations start with.
#pragma once

#include "platform/kit.h"

inline KitStatus KitCheckArgs(const void* a, const void* b, int len)
{
    if (a == nullptr || b == nullptr) {
        return KIT_ERR_NULL_PTR;
    }
    return len > 0 ? KIT_OK : KIT_ERR_SIZE;
}

// Interleaved data (flat), its frame count and `channels` planes, each plane given.
inline KitStatus KitCheckPlanes(const void* flat, int channels, int frames, const float* const* planes)
{
    KitStatus status = KitCheckArgs(flat, planes, frames);
    if (status != KIT_OK) {
        return status;
    }
    if (channels < 1 || channels > KIT_MAX_PLANES) {
        return KIT_ERR_CHANNELS;
    }
    for (int c = 0; c < channels; ++c) {
        if (planes[c] == nullptr) {
            return KIT_ERR_NULL_PTR;
        }
    }
    return KIT_OK;
}
