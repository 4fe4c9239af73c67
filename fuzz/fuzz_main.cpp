// The libFuzzer entry point of one target: FUZZ_ENTRY names the target's body (a function taking the input's
// bytes), set per target in fuzz/CMakeLists.txt.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/host/verifier.h"

void FUZZ_ENTRY(const uint8_t* data, size_t size);

namespace {

// Keeps the process, and every thread it starts from here on (the machine's), on one processor of its own. A
// machine's threads hand work to each other all the time (a request's submitter waits, its completion runs on
// the bus thread): on one processor each hand-over is a switch on that processor, where threads spread over
// idle processors would pay for waking one at every step. Workers side by side (-workers=N) each take a
// processor no other worker holds: a worker holds a lock on its processor's file in the temporary folder until
// it ends. A process that finds none free, or may run on one processor only, stays as it is.
void TakeOneProcessor()
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) {
        return;
    }
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error) {
        return;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) {
            continue;
        }
        const std::string name = (folder / ("usbaudio-fuzz-processor-" + std::to_string(cpu) + ".lock")).string();
        const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            continue;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            continue;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) {
            close(fd);
        }
        return;  // the lock is held until the process ends
    }
}

// A process that only starts and watches workers (-jobs, -workers, -fork) runs no input: it leaves the processors
// to them, and its workers, which inherit its affinity, choose their own.
bool RunsWorkers(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        for (const char* flag : {"-jobs=", "-workers=", "-fork="}) {
            if (arg.starts_with(flag) && std::atoi(arg.c_str() + std::strlen(flag)) > 0) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

// What the address sanitizer does on every host allocation costs a fuzz binary most of its speed on a virtual
// machine, where each fresh page is a fault: freed memory kept aside (up to 256 MB) hands out memory not touched
// for a long while, memory given back to the system every few seconds is faulted in again, and each allocation's
// stack is recorded. None of it guards the driver: its allocations are in special pool, whose freed pages stay
// shut for 64 MB of blocks, and the pool holds its freed ordinary blocks (requests, the machine's buffers)
// poisoned for the last thousand frees. So freed host memory is reused at once, kept, and reported without the
// stacks that allocated and freed it (a failing input replays in the tests, where they are shown). Device inputs
// replay about a third faster. ASAN_OPTIONS in the environment override this.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_ms=-1:"
           "malloc_context_size=0";
}

// Every driver allocation in special pool, so that an overrun on a fuzzed input faults where it happens.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    if (!RunsWorkers(*argc, *argv)) {
        TakeOneProcessor();
    }
    platform::verifier::SetSpecialPool(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FUZZ_ENTRY(data, size);
    return 0;
}
