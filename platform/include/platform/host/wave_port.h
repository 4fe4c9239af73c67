// The host's side of the WaveCyclic port. Driver code never includes this.
#pragma once

#include "platform/portcls_wave.h"

namespace platform::ks {

// The WaveCyclic port (what PcNewPort gives for CLSID_PortWaveCyclic), with one reference. Its filter is
// registered and reached like the topology port's (platform/host/ks_filter.h).
NTSTATUS NewPortWaveCyclic(PPORT* OutPort);

}  // namespace platform::ks
