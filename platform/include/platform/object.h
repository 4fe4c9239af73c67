// Object attributes, handles and object references.
#pragma once

#include "platform/ntstatus.h"

#define OBJ_INHERIT 0x00000002
#define OBJ_PERMANENT 0x00000010
#define OBJ_EXCLUSIVE 0x00000020
#define OBJ_CASE_INSENSITIVE 0x00000040
#define OBJ_OPENIF 0x00000080
#define OBJ_KERNEL_HANDLE 0x00000200

struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

// Length is always the record's own size. SecurityQualityOfService is always cleared, since no
// parameter sets it.
inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES p, PUNICODE_STRING name, ULONG attributes, HANDLE root,
                                       PVOID securityDescriptor)
{
    p->Length = sizeof(OBJECT_ATTRIBUTES);
    p->RootDirectory = root;
    p->ObjectName = name;
    p->Attributes = attributes;
    p->SecurityDescriptor = securityDescriptor;
    p->SecurityQualityOfService = nullptr;
}

struct OBJECT_TYPE;
using POBJECT_TYPE = OBJECT_TYPE*;
// These are pointers to the type pointers. Pass *PsThreadType, not PsThreadType, where a
// POBJECT_TYPE is expected, as in ObReferenceObjectByHandle.
extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* ExCallbackObjectType;
extern POBJECT_TYPE* IoFileObjectType;

// On success this adds a reference to *Object, and ObDereferenceObject must balance it.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   CHAR AccessMode, PVOID* Object, PVOID HandleInformation);
void ObReferenceObject(PVOID Object);
void ObDereferenceObject(PVOID Object);
// The Obf forms are plain aliases of the two calls above.
#define ObfReferenceObject ObReferenceObject
#define ObfDereferenceObject ObDereferenceObject
NTSTATUS ZwClose(HANDLE Handle);
