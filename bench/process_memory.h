#pragma once
// A process's resident memory as the kernel reports it, for the benchmarks
// that print what a run costs.
#include <sys/types.h>

#include <fstream>
#include <string>

namespace tarvo::bench {

// A "key: N kB" line of /proc/<pid>/status in KiB; -1 when it cannot be read.
inline long status_kib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (status >> word) {
    if (word == key) {
      long kib = 0;
      status >> kib;
      return kib;
    }
    std::getline(status, word);
  }
  return -1;
}

// Everything resident, the program's and libraries' code pages included.
inline long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

// Its three parts. Anonymous: what the process itself holds (heap, stacks,
// mapped buffers). File: code and data pages of the program and its
// libraries; those a first session brings in stay resident after it, but
// belong to the files and cost nothing to drop. Shared memory: segments such
// as the X server's shared images.
inline long rss_anon_kib(pid_t pid) { return status_kib(pid, "RssAnon:"); }
inline long rss_file_kib(pid_t pid) { return status_kib(pid, "RssFile:"); }
inline long rss_shmem_kib(pid_t pid) { return status_kib(pid, "RssShmem:"); }

}  // namespace tarvo::bench
