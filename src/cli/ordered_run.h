// Several files of one command line at once (KolvexRunInOrder), with every
// message and output in argument order, exactly as one thread gives them:
// which files may be worked on ahead of their turn.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sys/task_pool.h"

// Identity of an existing file; for telling whether a job's input is what an
// earlier job writes.
struct KolvexFileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const KolvexFileId&) const = default;
};

// False when path does not exist.
inline bool KolvexGetFileId(const char* path, KolvexFileId* id, struct stat* st = nullptr) {
  struct stat s;
  if (stat(path, &s) != 0) return false;
  id->dev = s.st_dev;
  id->ino = s.st_ino;
  if (st) *st = s;
  return true;
}

// Which jobs may be computed ahead: those whose input is an existing regular
// file (a pipe or a device is read in its turn) that no earlier job writes
// over. outputs[i] is empty for a job that writes no file.
inline std::vector<bool> KolvexIndependentJobs(const std::vector<std::string>& inputs,
                                               const std::vector<std::string>& outputs) {
  std::vector<bool> ahead(inputs.size(), false);
  std::vector<KolvexFileId> written;
  for (size_t i = 0; i < inputs.size(); ++i) {
    KolvexFileId id;
    struct stat st;
    if (!inputs[i].empty() && KolvexGetFileId(inputs[i].c_str(), &id, &st) && S_ISREG(st.st_mode)) {
      ahead[i] = true;
      for (const KolvexFileId& w : written) ahead[i] = ahead[i] && !(w == id);
    }
    KolvexFileId out;
    if (!outputs[i].empty() && KolvexGetFileId(outputs[i].c_str(), &out)) written.push_back(out);
  }
  return ahead;
}

/*
How far the files of one command line may run ahead of the one being
written (the room of KolvexRunInOrderWithin): one per thread, and beyond that
up to small_ahead per thread while the inputs from the oldest on sum to at
most small_bytes, so that a long file does not keep the threads idle behind
it while the inputs and outputs held stay small. A job that is not an
independent regular file counts as small_bytes. With small_ahead 1 it is one
per thread alone, and no file is looked at.
*/
class KolvexFilesAhead {
 public:
  KolvexFilesAhead(size_t threads, const std::vector<std::string>& inputs,
                   const std::vector<bool>& independent, size_t small_ahead = 1,
                   uint64_t small_bytes = 0)
      : threads_(threads), small_ahead_(small_ahead), small_bytes_(small_bytes) {
    if (small_ahead_ <= 1) return;
    // Input bytes of jobs [0, i).
    bytes_before_.assign(inputs.size() + 1, 0);
    for (size_t i = 0; i < inputs.size(); ++i) {
      struct stat st;
      uint64_t size = small_bytes_;
      if (independent[i] && stat(inputs[i].c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        size = static_cast<uint64_t>(st.st_size);
      }
      bytes_before_[i + 1] = bytes_before_[i] + size;
    }
  }

  bool operator()(size_t oldest, size_t next) const {
    if (next < oldest + threads_) return true;
    return next < oldest + small_ahead_ * threads_ &&
           bytes_before_[next + 1] - bytes_before_[oldest] <= small_bytes_;
  }

 private:
  size_t threads_;
  size_t small_ahead_;
  uint64_t small_bytes_;
  std::vector<uint64_t> bytes_before_;
};
