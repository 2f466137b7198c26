// Several files of one command line at once (KolvexRunInOrder), with every
// message and output in argument order, exactly as one thread gives them:
// which files may be worked on ahead of their turn.
#pragma once

#include <sys/stat.h>

#include <cstddef>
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
