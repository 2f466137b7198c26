// Output files that are either written whole or not at all, shared by both
// programs.
#pragma once

#include <cstddef>
#include <string>

// Writes data to path through a temporary file created exclusively in the
// target's directory and renamed over the target only once complete.
// Otherwise behaves like a plain create-or-truncate: a new file gets 0666 less
// the umask, a replaced one keeps its permission bits, a symbolic link is
// replaced at its destination, and an existing target that is not a regular
// writable file fails. Returns false on any failure; the temporary file is
// then gone and an existing target is untouched. The temporary file is also
// removed if the process gets SIGINT or SIGTERM while writing.
bool KolvexWriteFileSafely(const std::string& path, const unsigned char* data, size_t size);

// Writes all bytes to a file descriptor (retrying short writes and EINTR).
bool KolvexWriteAll(int fd, const unsigned char* data, size_t size);
