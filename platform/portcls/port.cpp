// PcNewPort: a port of the class asked for. Each port kind has its own file on the shared port base.
#include "platform/host/ks_filter.h"
#include "platform/host/wave_port.h"
#include "portcls_private.h"

using namespace platform::portcls;
using namespace platform::portcls::detail;

namespace platform::portcls::detail {

std::u16string SubdeviceName(const AdapterDevice& adapter, PUNKNOWN port)
{
    // Comparing identities lets the caller pass any interface of the port. When no subdevice
    // matches, the empty string is returned.
    PUNKNOWN id = Identity(port);
    std::lock_guard<std::mutex> l(SubdevicesLock());
    for (const auto& r : adapter.subdevices) {
        if (r.port == id) {
            return r.name;
        }
    }
    return {};
}

PortInternals* InternalsOf(PUNKNOWN port)
{
    PortInternals* internals = nullptr;
    if (port == nullptr || !NT_SUCCESS(port->QueryInterface(IID_IPortInternals, reinterpret_cast<PVOID*>(&internals)))) {
        return nullptr;
    }
    // No reference is returned: the pointer is valid only while the caller holds the port.
    internals->Release();
    return internals;
}

}  // namespace platform::portcls::detail

NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId)
{
    PAGED_CODE();
    if (OutPort == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *OutPort = nullptr;
    // An injected failure for this call returns before any port is built.
    if (NTSTATUS failure = Failure(Call::NewPort); failure != STATUS_SUCCESS) {
        return failure;
    }
    if (IsEqualGUID(ClassId, CLSID_PortTopology)) {
        return platform::ks::NewPortTopology(OutPort);
    }
    if (IsEqualGUID(ClassId, CLSID_PortWaveCyclic)) {
        return platform::ks::NewPortWaveCyclic(OutPort);
    }
    // Only the topology and wave cyclic classes are built; any other class is refused.
    return STATUS_NOT_SUPPORTED;
}
