// Small helpers of the probe's unit tests.
#pragma once

#include <dirent.h>

#include <chrono>
#include <thread>

namespace probetest {

// Threads of this process.
inline int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Polls pred for up to five seconds.
template <class P>
bool WaitFor(P pred) {
  for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}

}  // namespace probetest
