// Several files of one command line at once, with every message and output
// in argument order, exactly as one thread gives them.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "task_pool.h"

/*
Runs compute(i) for every i in [0, n) on the pool and finish(i) on the
calling thread in order of i, finish(i) only once compute(i) is done. A job
that ahead(i) allows is computed early, at most `window` jobs ahead of the
one being finished (which bounds how many results wait in memory); any
other is computed on the calling thread just before its finish, after every
earlier finish, for jobs that depend on what those write or read.
*/
inline void KolvexRunInOrder(KolvexTaskPool* pool, size_t n, size_t window,
                             const std::function<bool(size_t)>& ahead,
                             const std::function<void(size_t)>& compute,
                             const std::function<void(size_t)>& finish) {
  std::vector<std::unique_ptr<KolvexTaskGroup>> groups(n);
  size_t next = 0;
  if (window < 1) window = 1;
  for (size_t i = 0; i < n; ++i) {
    for (; next < n && next < i + window; ++next) {
      if (!ahead(next)) continue;
      groups[next] = std::make_unique<KolvexTaskGroup>(pool);
      groups[next]->Run([&compute, next] { compute(next); });
    }
    if (groups[i]) {
      groups[i]->Wait();
      groups[i].reset();
    } else {
      compute(i);
    }
    finish(i);
  }
}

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
