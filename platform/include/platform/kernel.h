// Everything of the kernel that driver code calls, in one include.
#pragma once

#include "platform/callback.h"
#include "platform/debug.h"
#include "platform/interlocked.h"
#include "platform/io.h"
#include "platform/irql.h"
#include "platform/lookaside.h"
#include "platform/ntstatus.h"
#include "platform/object.h"
#include "platform/pool.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/rtl.h"
#include "platform/sync.h"
#include "platform/types.h"
