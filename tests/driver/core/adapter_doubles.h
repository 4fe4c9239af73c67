// Stand-ins for what start-up builds through g_AdapterFactories: a HAL with scripted stream engines, a
// topology miniport and a wave-miniport factory. They record what the driver asks of them.
#pragma once

#include <string>
#include <vector>

#include "core/adapter_start.h"
#include "core/audio_hal.h"

namespace doubles {

struct EngineSpec {
    bool capture = false;
    ULONG kind = 0;
    bool asio = false;
    NTSTATUS unregisterStatus = STATUS_SUCCESS;
};

// What the doubles saw, over every device of a test.
struct Probe {
    std::vector<EngineSpec> engines;        // the engines each new HAL gets
    NTSTATUS initStatus = STATUS_SUCCESS;   // InitFromDescriptors' answer
    int halsCreated = 0;
    int starts = 0;
    int stops = 0;
    int cancelIdles = 0;
    std::vector<std::string> names;         // SetName, in call order
    std::vector<std::string> unregistered;  // wave subdevices unregistered, by engine name
};
extern Probe g_probe;

// Installs the doubles in g_AdapterFactories (and restores the table on destruction).
class Factories {
public:
    explicit Factories(bool withTopology = true);
    ~Factories();

private:
    AdapterFactories m_saved;
};

// A HAL with the probe's engines, as NewUsbAudioDevice would give one.
NTSTATUS NewTestHal(PUNKNOWN* Unknown);

}  // namespace doubles
