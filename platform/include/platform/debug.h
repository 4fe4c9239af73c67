// Debug output. The machine captures every line; ASSERT reports a failed condition to the verifier.
#pragma once

#include "platform/ntstatus.h"

ULONG DbgPrint(PCSTR Format, ...);
#define DPFLTR_IHVAUDIO_ID 79
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_INFO_LEVEL 3
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
#define KdPrint(x) DbgPrint x

void PlatformAssertFailed(const char* expression, const char* file, int line);
#define ASSERT(e) ((e) ? (void)0 : PlatformAssertFailed(#e, __FILE__, __LINE__))
#define NT_ASSERT ASSERT
