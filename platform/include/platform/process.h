// Processes as a driver meets them: the process a request runs in, whether its caller is a 32-bit process,
// attaching to another process's address space, and the object types and access rights of what a process hands
// over by handle.
#pragma once

#include "platform/io.h"

// A process. The driver only passes it around; the system process runs every system thread.
struct EPROCESS;
using PEPROCESS = EPROCESS*;
using PKPROCESS = EPROCESS*;
using PRKPROCESS = EPROCESS*;

// The process whose address space the calling thread works in (the caller's, for a request a process sends).
PEPROCESS PsGetCurrentProcess();
PEPROCESS IoGetCurrentProcess();
HANDLE PsGetCurrentProcessId();
HANDLE PsGetProcessId(PEPROCESS Process);
// Whether the process that sent the request (NULL: the current process) is a 32-bit process. A request sent
// from kernel mode never is.
BOOLEAN IoIs32bitProcess(PIRP Irp);

// Works in another process's address space until the matching detach (at or below APC_LEVEL).
struct KAPC_STATE {
    PVOID Reserved[6];
};
using PRKAPC_STATE = KAPC_STATE*;
void KeStackAttachProcess(PRKPROCESS Process, PRKAPC_STATE ApcState);
void KeUnstackDetachProcess(PRKAPC_STATE ApcState);

extern POBJECT_TYPE* ExEventObjectType;
extern POBJECT_TYPE* ExSemaphoreObjectType;
extern POBJECT_TYPE* PsProcessType;

// Access rights of events, semaphores and files (the general ones are in types.h).
#define EVENT_QUERY_STATE 0x0001
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)
#define SEMAPHORE_QUERY_STATE 0x0001
#define SEMAPHORE_MODIFY_STATE 0x0002
#define SEMAPHORE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)
#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF)
