// The host's files as the machine and the tool keep them: the standard streams, which no file the process opens
// may take, where a name leads as the system resolves it, and the temporary file a file is written to beside itself
// before it takes the file's place.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

// Opens the null device on each of the standard streams (0, 1, 2) that is closed, so that no file opened later
// takes its number and receives what is meant for the stream: stdin for writing only, stdout and stderr for reading
// only, so that using one still fails as it would closed (EBADF). Called before the process opens anything.
void KeepStandardStreamsTaken();

// Where a name leads as the system resolves it: the folder, by the path realpath gives it (every link followed, no
// "." or ".."), and the name in it, every symbolic link at the end followed too (a link to a file yet to be made
// leads to that file's place). Nothing is tidied as text: "nosuch/../x" and "file/../x" lead nowhere.
struct FilePlace {
    std::string folder;
    std::string name;     // empty: the path names the folder itself ("dir/", "dir/.", "..")
    std::string leadsTo;  // the last symbolic link followed: its target, joined to the link's folder; empty: none
    std::string Path() const;
};
// 0, or the system's reason (an error number) for a name it cannot resolve: a folder on the way that is not there
// (ENOENT) or is no folder (ENOTDIR), links that lead round in a loop (ELOOP), a folder that may not be searched.
int ResolvePlace(const std::string& path, FilePlace* place);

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
