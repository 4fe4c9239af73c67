// The verifier's leak check around one fuzz input: made before the run, Check() after it fails the process when
// the driver holds more allocations than before (or than the input rightly changed), or the port more enabled
// events (whose entries the machine allocates on the client's behalf), naming each allocation the run made that is
// still live. Requests and other machine allocations of the devices' own threads come and go during a run and are
// not counted.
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

    // heldAfter and heldBefore: what the driver rightly holds after the input and held before it, when the input
    // changed what a device needs (a device started again on another output kind offers other formats).
    void Check(const char* target, size_t heldAfter = 0, size_t heldBefore = 0) const
    {
        const size_t driver = platform::verifier::LiveAllocationCount();
        const size_t events = platform::verifier::LiveAllocationCount(kEventEntryTag);
        const size_t allowed = m_driver + heldAfter - heldBefore;
        if (driver <= allowed && events <= m_events) {
            return;
        }
        std::fprintf(stderr, "%s: %zu driver allocations and %zu event entries before the input, %zu and %zu "
                             "after (%zu allowed); made by it and still live:\n",
                     target, m_driver, m_events, driver, events, allowed);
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
