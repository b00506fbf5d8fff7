/*
 * Checks the health figures that sysinfo::Collect gathers from two text files, a disk path and a
 * queue. One test runs it over small files in a per-process temporary directory. The other gives
 * it a fake queue and nonexistent paths, then compares the JSON exactly.
 */
#include "sysinfo/sysinfo.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fake_queue.h"

namespace {

struct HealthCase {
  std::string name, loadavg, meminfo;
  double load1;
  // Empty when no MemAvailable line is found; a line with an unreadable number gives 0 instead.
  // The unit is kB / 1024, so 2097152 kB gives 2048.
  std::optional<int64_t> memMB;
};

TEST(Health, FromProcFiles) {
  auto dir = std::filesystem::temp_directory_path() / ("health-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const HealthCase cases[] = {
      {"normal", "0.52 0.40 0.30 1/123 4567\n", "MemTotal: 100 kB\nMemAvailable:    2097152 kB\n", 0.52, 2048},
      {"no MemAvailable", "1.5\n", "MemTotal: 100 kB\nMemFree: 5 kB\n", 1.5, std::nullopt},
      {"bad numbers", "x y\n", "MemAvailable: lots kB\n", 0, 0},
      {"last line wins", "", "MemAvailable: 1024 kB\nMemAvailable: 4096 kB\n", 0, 4},
      {"missing files", "<missing>", "<missing>", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    sysinfo::Sources src{(dir / "loadavg").string(), (dir / "meminfo").string(), dir.string()};
    // Every case reuses these two paths, so "<missing>" would otherwise read the previous case's
    // files.
    std::filesystem::remove(src.loadavg);
    std::filesystem::remove(src.meminfo);
    // The temporary stream closes at the end of the statement, flushing the text before Collect
    // reads it.
    if (c.loadavg != "<missing>") std::ofstream(src.loadavg) << c.loadavg;
    if (c.meminfo != "<missing>") std::ofstream(src.meminfo) << c.meminfo;
    auto h = sysinfo::Collect(nullptr, 0, src);
    EXPECT_EQ(h.Load1, c.load1) << c.name;
    EXPECT_EQ(h.MemFreeMB, c.memMB) << c.name;
    EXPECT_GT(h.DiskFreeMB, 0) << c.name;
  }
  std::filesystem::remove_all(dir);
}

TEST(Health, QueueFiguresAndJSON) {
  FakeQueue q(17, 1.239);
  auto h = sysinfo::Collect(&q, 5, {"/nonexistent", "/nonexistent", "/nonexistent"});
  EXPECT_EQ(h.QueueRows, 17);
  EXPECT_DOUBLE_EQ(h.QueueMB, 1.23);  // truncated, not rounded
  EXPECT_EQ(h.DiskFreeMB, 0);         // no file system to ask
  std::string out;
  common::json::Writer w(&out);
  h.Write(w);
  // Unknown memory is written as null, while an unreadable load is a plain 0.
  EXPECT_EQ(out, R"({"load1":0,"disk_free_mb":0,"mem_free_mb":null,"queue_rows":17,"queue_mb":1.23,"dropped":5})");
  EXPECT_EQ(sysinfo::Collect(nullptr, 0, {"/nonexistent", "/nonexistent", "/nonexistent"}).QueueRows, 0);
}

}  // namespace
