// Output files that are either written whole or not at all, shared by both
// programs.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

// What an output takes over from its input.
struct KolvexOutputAttributes {
  bool set_mode = false;  // a new file gets these permission bits instead of 0666 less the umask
  mode_t mode = 0;
  bool set_mtime = false;  // the output (new or replaced) gets this modification time
  struct timespec mtime {};
};

// Writes data to path through a temporary file created exclusively in the
// target's directory and renamed over the target only once complete.
// Otherwise behaves like a plain create-or-truncate: a new file gets 0666 less
// the umask (or the bits attributes name), a replaced one keeps its permission bits, a symbolic link is
// replaced at its destination, and an existing target that is not a regular
// writable file fails. Returns false on any failure; the temporary file is
// then gone and an existing target is untouched. The temporary file is also
// removed if the process gets SIGINT or SIGTERM while writing.
bool KolvexWriteFileSafely(const std::string& path, const unsigned char* data, size_t size,
                           const KolvexOutputAttributes* attributes = nullptr);

// Writes all bytes to a file descriptor (retrying short writes and EINTR).
bool KolvexWriteAll(int fd, const unsigned char* data, size_t size);
