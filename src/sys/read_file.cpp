// Reading an input whole: a seek's answer is only a hint, the read goes to
// the end.

#include "sys/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// First buffer for an input of unknown size; it doubles from there.
constexpr size_t kFirstChunk = 64 * 1024;
// The same for a regular file that says it is empty: most are, and the
// pseudo-files that say so anyway are mostly small.
constexpr size_t kFirstChunkOfEmpty = 4096;

}  // namespace

long long KolvexReadFull(int fd, unsigned char* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, buffer + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<long long>(got);
}

KolvexStatus KolvexReadWholeFd(int fd, size_t limit, std::vector<unsigned char>* data,
                               struct stat* info) {
  data->clear();
  struct stat st;
  if (fstat(fd, &st) != 0) return KolvexStatus::Code::kReadError;
  if (info) *info = st;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return KolvexStatus::Code::kCannotOpen;
  }
  const bool sized = S_ISREG(st.st_mode) && st.st_size > 0;
  if (sized && static_cast<unsigned long long>(st.st_size) > limit) {
    return KolvexStatus::Code::kTooLarge;
  }
  // One byte beyond the announced size shows at once whether the file has
  // grown or the size was wrong, without a second buffer.
  size_t room = sized                ? static_cast<size_t>(st.st_size) + 1
                : S_ISREG(st.st_mode) ? kFirstChunkOfEmpty
                                      : kFirstChunk;
  size_t used = 0;
  const KolvexStatus status = KolvexStatusOfRun([&]() -> KolvexStatus {
    for (;;) {
      room = std::min(room, limit + 1);
      data->resize(room);
      long long n = KolvexReadFull(fd, data->data() + used, room - used);
      if (n < 0) return KolvexStatus::Code::kReadError;
      used += static_cast<size_t>(n);
      if (used > limit) return KolvexStatus::Code::kTooLarge;
      if (used < room) break;
      room = room > limit / 2 ? limit + 1 : room * 2;
    }
    data->resize(used);
    return {};
  });
  if (!status.ok()) data->clear();
  if (status.out_of_memory()) errno = ENOMEM;
  return status;
}

KolvexStatus KolvexReadWholeFile(const char* path, size_t limit,
                                 std::vector<unsigned char>* data, struct stat* info) {
  data->clear();
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return KolvexStatus::Code::kCannotOpen;
  const KolvexStatus status = KolvexReadWholeFd(fd, limit, data, info);
  const int error = errno;
  close(fd);
  errno = error;
  return status;
}

KolvexStatus KolvexReadWalkedFile(const char* path, size_t limit,
                                  std::vector<unsigned char>* data, struct stat* info) {
  return KolvexReadWalkedFileAt(AT_FDCWD, path, limit, data, info);
}

KolvexStatus KolvexReadWalkedFileAt(int dir, const char* path, size_t limit,
                                    std::vector<unsigned char>* data, struct stat* info) {
  data->clear();
  int fd = openat(dir, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return KolvexStatus::Code::kCannotOpen;
  struct stat st;
  const int flags = fcntl(fd, F_GETFL);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    errno = EINVAL;
    return KolvexStatus::Code::kCannotOpen;
  }
  const KolvexStatus status = KolvexReadWholeFd(fd, limit, data, info);
  const int error = errno;
  close(fd);
  errno = error;
  return status;
}

int KolvexOpenFolderBelow(int root, const std::string& folder) {
  // O_NOFOLLOW covers only a path's last name, hence one openat per name.
  int fd = openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t start = 0;
  while (fd >= 0 && start < folder.size()) {
    size_t end = folder.find('/', start);
    if (end == std::string::npos) end = folder.size();
    const std::string name = folder.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = errno;
    // A link there is refused as a walked file's link is: ELOOP, where the
    // system answers ENOTDIR for a link with O_DIRECTORY.
    struct stat st;
    if (next < 0 && error == ENOTDIR && fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      error = ELOOP;
    }
    close(fd);
    errno = error;
    fd = next;
  }
  return fd;
}
