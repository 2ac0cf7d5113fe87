#pragma once
// A process's resident memory as the kernel reports it, for the benchmarks
// that print what a run costs.
#include <sys/types.h>

#include <fstream>
#include <string>

namespace tarvo::bench {

// VmRSS of /proc/<pid>/status in KiB; -1 when it cannot be read.
inline long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    std::getline(status, key);
  }
  return -1;
}

}  // namespace tarvo::bench
