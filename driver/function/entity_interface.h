// How a device-bound node reaches its entity: it keeps a plain pointer (the entity holds the node, not the other
// way round) and asks it for the interface it needs on every operation, releasing it afterwards.
#pragma once

#include "function/node_interfaces.h"

// The entity's interface riid, with a reference; no entity: STATUS_UNSUCCESSFUL, else the entity's status.
template <class TInterface>
NTSTATUS QueryEntityInterface(IUnknown* entity, REFIID riid, TInterface** out)
{
    *out = nullptr;
    if (entity == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = entity->QueryInterface(riid, reinterpret_cast<PVOID*>(out));
    if (NT_SUCCESS(status) && *out == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

// Runs call(interface) on the entity's interface riid and releases it; the query's status when it has none,
// else what call returns.
template <class TInterface, class TCall>
NTSTATUS CallEntity(IUnknown* entity, REFIID riid, TCall call)
{
    TInterface* part = nullptr;
    NTSTATUS status = QueryEntityInterface(entity, riid, &part);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = call(part);
    part->Release();
    return status;
}
