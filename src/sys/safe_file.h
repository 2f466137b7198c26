// Output files that are either written whole or not at all, shared by both
// programs.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

// What an output takes over from its input.
struct KolvexOutputAttributes {
  bool set_mode = false;  // a new file gets these permission bits instead of 0666 less the umask
  mode_t mode = 0;
  bool set_mtime = false;  // the output (new or replaced) gets this modification time
  struct timespec mtime {};
};

// Writes data to path through a temporary file in the target's directory,
// renamed over the target only once complete. Where the system allows, the
// temporary file has no name until it is complete (O_TMPFILE): it is then
// linked straight to a free target name, so that no signal can leave it
// behind, or named only for the rename over an existing target. Otherwise
// it is created exclusively under a hidden name and removed again on
// failure and on the termination signals that can be caught (SIGHUP,
// SIGINT, SIGQUIT, SIGPIPE, SIGTERM and the like). A new file gets 0666
// less the umask (or the bits attributes name), a replaced regular file
// keeps its permission bits and, where the process may set them, its owner
// and group (set-user-ID and set-group-ID are dropped when the owner cannot
// be kept). A symbolic link is never followed: the link itself is replaced
// by a new file and its destination is untouched. Any other existing
// target that is not a regular writable file fails before it is opened.
// Returns false on any failure; the temporary file is then gone and an
// existing target is untouched.
bool KolvexWriteFileSafely(const std::string& path, const unsigned char* data, size_t size,
                           const KolvexOutputAttributes* attributes = nullptr);
// The same with path taken relative to the open folder dir (AT_FDCWD: as
// above): nothing on the way to that folder is looked up again.
bool KolvexWriteFileSafelyAt(int dir, const std::string& path, const unsigned char* data,
                             size_t size, const KolvexOutputAttributes* attributes = nullptr);

// Writes all bytes to a file descriptor (retrying short writes and EINTR).
bool KolvexWriteAll(int fd, const unsigned char* data, size_t size);

// What a write to path would find there, without opening it or following
// a symbolic link: nothing (or nothing that can be examined), a regular
// file (*size is its size), a symbolic link (which the write replaces), or
// something else, such as a FIFO or a device, which KolvexWriteFileSafely
// refuses.
enum class KolvexTarget { kAbsent, kRegular, kLink, kNotRegular };
KolvexTarget KolvexExamineTarget(const std::string& path, uint64_t* size);
