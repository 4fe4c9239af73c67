// PcRegisterSubdevice and PcRegisterPhysicalConnection: what an adapter device presents to clients. (Nothing
// else lives here, so that a test may stand in for these two calls.)
#include "platform/host/ks_filter.h"
#include "portcls_private.h"

using namespace platform::portcls;
using namespace platform::portcls::detail;

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown)
{
    PAGED_CODE();
    if (NTSTATUS failure = Failure(Call::RegisterSubdevice); failure != STATUS_SUCCESS) {
        return failure;
    }
    AdapterDevice* adapter = AdapterOf(DeviceObject);
    if (adapter == nullptr || Name == nullptr || Unknown == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string name(Name);
    for (const auto& r : adapter->subdevices) {
        if (r.name == name) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
    }
    if (adapter->subdevices.size() >= adapter->maxObjects) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The port's filter is what clients open; a port of another kind is refused there.
    PUNKNOWN port = Identity(Unknown);
    NTSTATUS status = platform::ks::RegisterFilter(DeviceObject, Name, port);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    port->AddRef();
    adapter->subdevices.push_back(AdapterDevice::Registration{name, port});
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin)
{
    PAGED_CODE();
    if (NTSTATUS failure = Failure(Call::RegisterPhysicalConnection); failure != STATUS_SUCCESS) {
        return failure;
    }
    AdapterDevice* adapter = AdapterOf(DeviceObject);
    if (adapter == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Both ends must be subdevices of this adapter.
    PUNKNOWN from = Identity(FromUnknown);
    PUNKNOWN to = Identity(ToUnknown);
    PhysicalConnection connection{{}, FromPin, {}, ToPin};
    for (const auto& r : adapter->subdevices) {
        if (r.port == from) {
            connection.from = r.name;
        }
        if (r.port == to) {
            connection.to = r.name;
        }
    }
    if (connection.from.empty() || connection.to.empty()) {
        return STATUS_INVALID_PARAMETER;
    }
    adapter->connections.push_back(connection);
    return STATUS_SUCCESS;
}

