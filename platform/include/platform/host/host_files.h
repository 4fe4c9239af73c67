// The host's files as the machine and the tool keep them: the standard streams, which no file the process opens
// may take, and the temporary file a file is written to beside itself before it takes the file's place.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

// Opens the null device on each of the standard streams (0, 1, 2) that is closed, so that no file opened later
// takes its number and receives what is meant for the stream: stdin for writing only, stdout and stderr for reading
// only, so that using one still fails as it would closed (EBADF). Called before the process opens anything.
void KeepStandardStreamsTaken();

// The temporary a file is written to beside itself: ".NAME.usbaudio-PID-N" in the folder of target (the file's
// place once every link is followed), created new (O_EXCL) for reading and writing; the first N free. The fd, or -1
// with errno; *temporary is its path.
int OpenTemporaryBeside(const std::string& target, std::string* temporary);

// Whether a process is gone (a name that carries its id is then a leftover).
bool ProcessGone(pid_t pid);

// Removes from folder the temporaries (of OpenTemporaryBeside's form, regular files) whose process is gone: what
// a run killed outright left.
void RemoveOrphanedTemporaries(const std::string& folder);

}  // namespace platform
