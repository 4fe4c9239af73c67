// The host's files as the machine and the tool keep them: the standard streams, which no file the process opens
// may take; where a name leads as the system resolves it; and the files a process holds while it lives (the
// temporary a file is written to beside itself before it takes the file's place, a machine folder's lock), which a
// clean-up removes only once it can hold them itself: when no live process does.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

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

// The files a run reads and writes (its inputs and outputs, the files of its standard streams): no clean-up
// removes one of them, by any of its names, nor a folder that holds one.
class RunFiles {
public:
    explicit RunFiles(const std::vector<std::string>& paths);
    bool Holds(const struct stat& file) const;
    // Whether one of them lies in folder (a path as ResolvePlace gives folders) or below it.
    bool AnyWithin(const std::string& folder) const;

private:
    std::vector<std::pair<dev_t, ino_t>> m_files;
    std::vector<std::string> m_places;
};

// Creates the file path new (O_EXCL), for reading and writing, and holds it: a lock of its open file description,
// which the kernel keeps until the description's last descriptor is closed (when the process ends, however it
// ends) and which every process of the host sees, whatever its PID namespace. The descriptor, or -1 with errno
// (EEXIST also when a clean-up took the new file in the instant before it was held).
int CreateHeld(const std::string& path);
// For a clean-up: opens the file path and holds it, when it is a regular file (no link), no process holds it and it
// is none of the run's own; the descriptor (which holds it until it is closed), or -1.
int TakeAbandoned(const std::string& path, const RunFiles& spared);

// The temporary a file is written to beside itself before it takes the file's place: ".NAME.usbaudio-PID-N.tmp"
// in target's folder, held by the process (CreateHeld) until it is put in place or removed.
class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() { Remove(); }

    // Creates it beside target (the path of a FilePlace); the first N free. false with errno.
    bool Create(const std::string& target);
    int Fd() const { return m_fd; }
    const std::string& Path() const { return m_path; }
    // Closes it for writing; false with errno when the system says that what was written did not all reach it. It
    // stays held.
    bool Close();
    // Renames it over target; false with errno (it is then still there, until Remove).
    bool PutInPlace(const std::string& target);
    // Removes it, unless it was put in place, and lets it go: "" or, when the folder would not let it go (one that
    // lets no file be removed), what is left where and why.
    std::string Remove();

private:
    std::string m_path;
    int m_fd = -1;    // for writing, until Close
    int m_hold = -1;  // holds the file until it is put in place or removed
};

// Removes from folder the temporaries of TemporaryFile's form that no live process holds, none of spared: what runs
// killed outright left.
void RemoveAbandonedTemporaries(const std::string& folder, const RunFiles& spared);

}  // namespace platform
