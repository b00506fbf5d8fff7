#include "sysinfo/sysinfo.h"

#include <sys/statvfs.h>

#include <charconv>
#include <cmath>
#include <sstream>

#include "common/gofmt.h"
#include "config/paths.h"

namespace sysinfo {

void Health::Write(common::json::Writer& w) const {
  w.BeginObject()
      .Field("load1", Load1)
      .Field("disk_free_mb", DiskFreeMB)
      .Field("mem_free_mb", MemFreeMB)
      .Field("queue_rows", QueueRows)
      .Field("queue_mb", QueueMB)
      .Field("dropped", Dropped)
      .EndObject();
}

Health Collect(const QueueStats* stats, int64_t dropped, const Sources& from) {
  Health h;
  if (auto load = config::ReadFile(from.loadavg)) {
    std::istringstream in(*load);
    std::string first;
    if (in >> first) {
      double v = 0;
      auto r = std::from_chars(first.data(), first.data() + first.size(), v);
      if (r.ec == std::errc()) h.Load1 = v;
    }
  }
  struct statvfs fs {};
  std::string dir = from.dataDir.empty() ? config::DataDir() : from.dataDir;
  if (::statvfs(dir.c_str(), &fs) == 0)
    h.DiskFreeMB = static_cast<int64_t>((static_cast<unsigned __int128>(fs.f_bavail) * fs.f_frsize) / 1048576);
  if (auto mem = config::ReadFile(from.meminfo)) {
    std::istringstream in(*mem);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("MemAvailable:", 0) != 0) continue;
      std::istringstream f(line);
      std::string key, kb;
      if (f >> key >> kb) {
        int64_t v = 0;
        auto r = std::from_chars(kb.data(), kb.data() + kb.size(), v);
        if (r.ec != std::errc() || r.ptr != kb.data() + kb.size()) v = 0;
        h.MemFreeMB = v / 1024;
      }
    }
  }
  if (stats) {
    h.QueueRows = stats->Rows();
    h.QueueMB = std::floor(stats->SizeMB() * 100) / 100;
  }
  h.Dropped = dropped;
  return h;
}

}  // namespace sysinfo
