// Whole-file input for both programs: read to the end whatever the file is
// (regular file, pipe, device, pseudo-file), with a size limit.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "base/status.h"

// Reads path (or, for fd >= 0, that open descriptor) to its end into *data.
// Fails with kCannotOpen (missing, not permitted, or a directory), kTooLarge
// (more than the limit, known from the size or found by reading), kReadError
// or kOutOfMemory (no buffer for the bytes: a failure of this file alone,
// so it is returned, never thrown).
// A regular file whose size exceeds limit is refused before anything is
// read; otherwise the size the system reports is only a hint (a pipe has
// none, a pseudo-file says 0) and the bytes are read until the end, refused
// as soon as more than limit have arrived. *info gets the file's status when
// info is not null and the file could be opened. After a failure other than
// kTooLarge, errno tells why (EISDIR for a directory).
KolvexStatus KolvexReadWholeFile(const char* path, size_t limit, std::vector<unsigned char>* data,
                                 struct stat* info = nullptr);
KolvexStatus KolvexReadWholeFd(int fd, size_t limit, std::vector<unsigned char>* data,
                               struct stat* info = nullptr);

// The same for a file found by walking a tree, which may have been swapped
// since: opened without following a symbolic link and without blocking on a
// FIFO, and read only when the descriptor shows a regular file (kCannotOpen
// otherwise, errno ELOOP for a link, EINVAL for another type).
KolvexStatus KolvexReadWalkedFile(const char* path, size_t limit,
                                  std::vector<unsigned char>* data,
                                  struct stat* info = nullptr);
// The same with path relative to the open folder dir.
KolvexStatus KolvexReadWalkedFileAt(int dir, const char* path, size_t limit,
                                    std::vector<unsigned char>* data,
                                    struct stat* info = nullptr);

// Opens the folder at relative path folder ("a/b"; "" is root itself) below
// the open folder root one name at a time, each a real folder, never a
// symbolic link, when it is opened: a folder swapped for a link since the
// walk cannot lead out of root. Returns the descriptor, or -1 with errno
// (ELOOP for a link, ENOTDIR for another type).
int KolvexOpenFolderBelow(int root, const std::string& folder);

// Reads up to size bytes, stopping early only at the end of the input.
// Returns the count read, or -1 on a read error.
long long KolvexReadFull(int fd, unsigned char* buffer, size_t size);
