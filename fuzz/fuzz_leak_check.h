// The verifier's leak check around one fuzz input: made before the run, Check() after it fails the process when
// the driver holds more allocations than before, or the port more enabled events (whose entries the machine
// allocates on the client's behalf), naming each allocation the run made that is still live. Requests and other
// machine allocations of the devices' own threads come and go during a run and are not counted.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "platform/host/verifier.h"

class FuzzLeakCheck {
public:
    static constexpr ULONG kEventEntryTag = MakePoolTag('K', 's', 'E', 'v');

    FuzzLeakCheck()
        : m_mark(platform::verifier::AllocationCount()),
          m_driver(platform::verifier::LiveAllocationCount()),
          m_events(platform::verifier::LiveAllocationCount(kEventEntryTag))
    {
    }

    void Check(const char* target) const
    {
        const size_t driver = platform::verifier::LiveAllocationCount();
        const size_t events = platform::verifier::LiveAllocationCount(kEventEntryTag);
        if (driver <= m_driver && events <= m_events) {
            return;
        }
        std::fprintf(stderr, "%s: %zu driver allocations and %zu event entries before the input, %zu and %zu "
                             "after; made by it and still live:\n",
                     target, m_driver, m_events, driver, events);
        for (const auto& a : platform::verifier::LiveAllocations()) {
            if (a.sequence > m_mark) {
                std::fprintf(stderr, "  tag '%s' %zu bytes #%llu\n", platform::verifier::TagText(a.tag).c_str(),
                             a.size, static_cast<unsigned long long>(a.sequence));
            }
        }
        std::abort();
    }

private:
    uint64_t m_mark;
    size_t m_driver;
    size_t m_events;
};
