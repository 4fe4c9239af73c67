// PcNewPort: the port objects PortCls makes by class.
#include "platform/host/ks_filter.h"
#include "platform/host/wave_port.h"
#include "portcls_private.h"

using namespace platform::portcls;
using namespace platform::portcls::detail;

NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId)
{
    PAGED_CODE();
    if (OutPort == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *OutPort = nullptr;
    if (NTSTATUS failure = Failure(Call::NewPort); failure != STATUS_SUCCESS) {
        return failure;
    }
    if (IsEqualGUID(ClassId, CLSID_PortTopology)) {
        return platform::ks::NewPortTopology(OutPort);
    }
    if (IsEqualGUID(ClassId, CLSID_PortWaveCyclic)) {
        return platform::ks::NewPortWaveCyclic(OutPort);
    }
    return STATUS_NOT_SUPPORTED;
}
