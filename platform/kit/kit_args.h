// The argument check every kit operation starts with.
#pragma once

#include "platform/kit.h"

inline KitStatus KitCheckArgs(const void* a, const void* b, int len)
{
    if (a == nullptr || b == nullptr) {
        return KIT_ERR_NULL_PTR;
    }
    return len > 0 ? KIT_OK : KIT_ERR_SIZE;
}
