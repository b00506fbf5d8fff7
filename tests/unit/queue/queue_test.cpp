/*
 * Drives the on-disk queue through real temporary directories, checking both what it returns and
 * which files it leaves. Each stream is a directory of numbered files with one JSON row per line:
 * a push appends to a file with room or starts another, a pop hands out a whole file, and the
 * acknowledgement deletes it. Tests plant files by hand before opening, to stand for what an
 * earlier run left, and one moves the fake clock to age rows.
 */
#include "queue/queue.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "config/paths.h"

namespace fs = std::filesystem;

namespace {

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velto-queue-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<queue::Queue> open() {
    // The queue reads now_ through the fixture, so a test ages rows by raising it.
    auto q = queue::Queue::Open(dir_, [this] { return now_; });
    EXPECT_TRUE(q) << q.error().text();
    return std::move(*q);
  }
  std::vector<std::string> files(std::string_view stream) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ + "/" + std::string(stream))) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  void write(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel, std::ios::binary) << content;
  }

  std::string dir_;
  double now_ = 1700000000.5;
};

TEST_F(QueueTest, SegmentsRollAtTheRowLimitAndRowsRoundTrip) {
  auto q = open();
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(q->Push(queue::kMetrics, fmt::format(R"({{"z":{},"a":"<&>"}})", i)));
  // A metrics file holds 10 rows, so the 11th push starts the second; for events the limit is 50,
  // which the 51 pushes below pass.
  EXPECT_EQ(files("metrics"), (std::vector<std::string>{"0000000000.jsonl", "0000000001.jsonl"}));
  EXPECT_EQ(q->Rows(), 11);
  std::ifstream f(dir_ + "/metrics/0000000000.jsonl");
  std::string first;
  std::getline(f, first);
  EXPECT_EQ(first, R"({"ts":1700000000.5,"body":{"z":0,"a":"<&>"}})");

  auto b = q->Pop(queue::kMetrics);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->Bodies.size(), 10u);
  EXPECT_EQ(b->Bodies[3], R"({"z":3,"a":"<&>"})");  // handed out as pushed, member order kept
  q->Ack(b->ID);
  EXPECT_EQ(q->Rows(), 1);
  EXPECT_EQ(files("metrics"), std::vector<std::string>{"0000000001.jsonl"});

  for (int i = 0; i < 51; ++i) ASSERT_TRUE(q->Push(queue::kEvents, "{}"));
  EXPECT_EQ(files("events").size(), 2u);
}

TEST_F(QueueTest, OpenFindsSegmentsAndContinuesNumbering) {
  std::string full;
  // The blank and space-only lines after the fourth row do not count as rows, so this file has
  // exactly 10 and is full.
  for (int i = 0; i < 10; ++i) full += "{\"ts\":1,\"body\":1}\n" + std::string(i == 3 ? "\n  \n" : "");
  write("metrics/0000000007.jsonl", full);
  write("metrics/notes.txt", "not a segment");
  write("events/x.jsonl", "{\"ts\":1,\"body\":{}}\n");  // no number: counts as 0
  auto q = open();
  EXPECT_EQ(q->Rows(), 11);
  ASSERT_TRUE(q->Push(queue::kMetrics, "3"));  // 0000000007 is full
  EXPECT_EQ(files("metrics"), (std::vector<std::string>{"0000000007.jsonl", "0000000008.jsonl", "notes.txt"}));
  ASSERT_TRUE(q->Push(queue::kEvents, "{}"));  // x.jsonl still has room
  EXPECT_EQ(files("events"), std::vector<std::string>{"x.jsonl"});
  auto s = queue::scan(dir_ + "/metrics/0000000007.jsonl");
  EXPECT_EQ(s.rows, 10);
  EXPECT_GT(s.mtime, 0);
  EXPECT_EQ(queue::scan(dir_ + "/nope").rows, 0);
  // Reopened, numbering goes on above the highest name.
  q = open();
  // 0000000008 already holds one row, so nine of these fill it and the tenth opens 0000000009.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(q->Push(queue::kMetrics, "4"));
  EXPECT_EQ(files("metrics").back(), "notes.txt");
  EXPECT_EQ(files("metrics")[2], "0000000009.jsonl");
}

TEST_F(QueueTest, SizeLimitOfASegment) {
  // A segment 100 bytes short of 2 MiB takes no row of 200 bytes and none of
  // exactly 100 bytes.
  for (int extra : {200, 100}) {
    fs::remove_all(dir_ + "/events");
    std::string filler(2097152 - 100 - 1, 'x');
    write("events/0000000000.jsonl", filler + "\n");
    auto q = open();
    std::string line = R"({"ts":1700000000.5,"body":)";
    // Sized so that the whole line has extra bytes: the prefix takes 26, and two quotes, a brace
    // and a line feed take 4, so 100 leaves 70 letters. That line would bring the file to exactly
    // 2097152 bytes, which is already too much.
    std::string body = "\"" + std::string(extra - line.size() - 2 - 2, 'y') + "\"";
    ASSERT_EQ(line.size() + body.size() + 2, static_cast<size_t>(extra));
    ASSERT_TRUE(q->Push(queue::kEvents, body));
    EXPECT_EQ(files("events").size(), 2u) << extra;
  }
  // A fresh segment takes its first row whatever its size.
  fs::remove_all(dir_ + "/metrics");
  auto q = open();
  // The body alone is over 3 MiB, more than the limit: without this exception no file could ever
  // take such a row.
  ASSERT_TRUE(q->Push(queue::kMetrics, "\"" + std::string(3 << 20, 'b') + "\""));
  EXPECT_EQ(files("metrics").size(), 1u);
}

TEST_F(QueueTest, CorruptSegmentIsDiscardedAndTheNextOneFollows) {
  write("metrics/0000000000.jsonl", "garbage\n{\"ts\":1}\n{\"ts\":1,\"body\":\n");
  write("metrics/0000000001.jsonl", "{\"ts\":1,\"body\":{\"k\":1}}\n{\"body\":[1, 2]}\nnot json\n");
  auto q = open();
  // Pop deletes the useless file and returns nothing, although the next file has rows; the caller
  // gets those on its next call.
  EXPECT_FALSE(q->Pop(queue::kMetrics));
  EXPECT_EQ(files("metrics"), std::vector<std::string>{"0000000001.jsonl"});
  auto b = q->Pop(queue::kMetrics);
  ASSERT_TRUE(b);
  // A row needs no ts, a bad line is skipped on its own, and the body comes out without the space
  // in [1, 2].
  EXPECT_EQ(b->Bodies, (std::vector<std::string>{R"({"k":1})", "[1,2]"}));
  q->Ack(b->ID);
  q->Ack(b->ID);  // unknown now: nothing happens
  EXPECT_FALSE(q->Pop(queue::kMetrics));
  EXPECT_FALSE(q->Pop("nosuch"));
}

TEST_F(QueueTest, RowPushedBetweenPopAndAckIsKept) {
  auto q = open();
  ASSERT_TRUE(q->Push(queue::kEvents, "1"));
  auto b = q->Pop(queue::kEvents);
  ASSERT_TRUE(b);
  ASSERT_TRUE(q->Push(queue::kEvents, "2"));  // must not land in the popped segment
  q->Ack(b->ID);
  auto next = q->Pop(queue::kEvents);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Bodies, std::vector<std::string>{"2"});
}

TEST_F(QueueTest, LimitsAgeFirstThenMetricsThenEvents) {
  auto q = open();
  q->SetLimits(1, 1);
  q->SetLimits(0, 0);  // keeps the limits
  std::string big = "\"" + std::string(300000, 'm') + "\"";
  // An old events segment, then metrics and events within the age limit.
  ASSERT_TRUE(q->Push(queue::kEvents, "\"old\""));
  now_ += 2 * 3600;
  for (int i = 0; i < 3; ++i) {
    for (int r = 0; r < 10; ++r) ASSERT_TRUE(q->Push(queue::kMetrics, "1"));
  }
  EXPECT_EQ(files("events").size(), 0u);  // aged out on the next push
  EXPECT_EQ(q->Dropped(), 1);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(q->Push(queue::kEvents, big));
    for (int r = 0; r < 49; ++r) ASSERT_TRUE(q->Push(queue::kEvents, "1"));
  }
  // 3 event segments of ~0.3 MB stay within 1 MB; the metrics are small.
  EXPECT_EQ(files("metrics").size(), 3u);
  EXPECT_EQ(files("events").size(), 3u);
  // One more big event segment: the metrics go first, whole segments at a time.
  ASSERT_TRUE(q->Push(queue::kEvents, big));
  EXPECT_EQ(files("metrics").size(), 0u);
  EXPECT_LE(q->SizeMB(), 1.0);
  // The old event, 30 metrics rows and one event file of 50. Four big rows are about 1.2 MB, so
  // dropping all metrics is not enough and the oldest event file goes too, leaving about 0.9 MB.
  EXPECT_EQ(q->Dropped(), 1 + 30 + 50);  // rows, not segments
  EXPECT_EQ(files("events").size(), 3u);
}

TEST_F(QueueTest, ConcurrentPushesAndDrainLoseNothing) {
  auto q = open();
  std::atomic<bool> done{false};
  std::vector<std::string> got;
  std::jthread drain([&] {
    while (true) {
      // Read before draining: if it is already true, every push came before this sweep, which then
      // finds the rest. Read afterwards, a row pushed between the last empty Pop and the flag
      // would be missed.
      bool finished = done.load();
      while (auto b = q->Pop(queue::kEvents)) {
        got.insert(got.end(), b->Bodies.begin(), b->Bodies.end());
        q->Ack(b->ID);
      }
      if (finished) break;
    }
  });
  {
    std::vector<std::jthread> producers;
    for (int t = 0; t < 3; ++t)
      producers.emplace_back([&q, t] {
        // i stays below 1000, so the 900 numbers all differ and a repeat means that a row was
        // delivered twice.
        for (int i = 0; i < 300; ++i) ASSERT_TRUE(q->Push(queue::kEvents, std::to_string(t * 1000 + i)));
      });
  }
  // The producers were joined at the end of the block above, so no push can follow this.
  done = true;
  drain.join();
  EXPECT_EQ(got.size(), 900u);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
  EXPECT_EQ(q->Rows(), 0);
}

TEST_F(QueueTest, OpenFailsWhenTheDirectoryCannotBeMade) {
  // A plain file in the path makes creating the directory fail whatever rights the user has.
  write("blocker", "x");
  auto q = queue::Queue::Open(dir_ + "/blocker/q");
  ASSERT_FALSE(q);
  EXPECT_NE(q.error().text().find("not a directory"), std::string::npos) << q.error().text();
}

}  // namespace

namespace {

// Pops and acknowledges everything of a stream; the bodies in order.
std::vector<std::string> drain(queue::Queue& q, std::string_view stream) {
  // Stops at the first empty Pop, so a file that Pop discards or cannot open ends the loop as
  // well.
  std::vector<std::string> out;
  while (auto b = q.Pop(stream)) {
    out.insert(out.end(), b->Bodies.begin(), b->Bodies.end());
    q.Ack(b->ID);
  }
  return out;
}

TEST_F(QueueTest, DamagedSegmentsFoundAtOpenNeverSwallowNewRows) {
  const std::string row = R"({"ts":1,"body":{"old":1}})";
  struct Case {
    const char* name;
    std::string content;  // nullopt-like: empty with dir=true makes a directory
    bool directory;
    std::vector<std::string> oldRows;  // bodies of the damaged file that still pop
  };
  // New rows must not be glued to a damaged line, or they would be lost with it. A last row that
  // lacks only its line end is still whole and must pop.
  const Case cases[] = {
      {"cut mid-row", row + "\n" + R"({"ts":1,"bo)", false, {R"({"old":1})"}},
      {"cut before the new line", row + "\n" + row, false, {R"({"old":1})", R"({"old":1})"}},
      {"trailing garbage", row + "\n" + "\x01\x02garbage", false, {R"({"old":1})"}},
      {"trailing garbage line", row + "\n" + "garbage\n", false, {R"({"old":1})"}},
      {"zero-filled tail", row + "\n" + std::string(4096, '\0'), false, {R"({"old":1})"}},
      {"deeply nested row", row + "\n" + R"({"ts":1,"body":)" + std::string(100000, '[') + std::string(100000, ']') + "}\n",
       false, {R"({"old":1})"}},
      {"unreadable file", "", true, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/events");
    if (tc.directory) {
      fs::create_directories(dir_ + "/events/0000000000.jsonl");
    } else {
      write("events/0000000000.jsonl", tc.content);
    }
    auto q = open();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(q->Push(queue::kEvents, "{\"new\":" + std::to_string(i) + "}"));
    // Taken before draining, since each Ack lowers it. It must match what pops: 4 for the file cut
    // mid-row, whose broken line does not count, and 5 for the one with two whole old rows.
    int64_t counted = q->Rows();
    auto popped = drain(*q, queue::kEvents);
    std::vector<std::string> want = tc.oldRows;
    for (int i = 0; i < 3; ++i) want.push_back("{\"new\":" + std::to_string(i) + "}");
    EXPECT_EQ(popped, want);
    EXPECT_EQ(counted, static_cast<int64_t>(popped.size()));
    EXPECT_EQ(q->Rows(), 0);
  }
  // The unreadable one is set aside, not deleted.
  EXPECT_TRUE(fs::exists(dir_ + "/events/0000000000.jsonl.unreadable"));
}

TEST_F(QueueTest, APassingReadFailureNeverDeletesRows) {
  auto q = open();
  ASSERT_TRUE(q->Push(queue::kMetrics, "1"));
  ASSERT_TRUE(q->Push(queue::kMetrics, "2"));
  // Out of descriptors: the segment cannot be opened for this drain.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> fds;
  {
    rlimit low = old;
    // Only the soft limit is lowered, so the old value can be put back without privileges; 64
    // keeps the loop that uses up the descriptors short.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
    // Failing to open a file is not the same as finding it corrupt: both calls return nothing, but
    // the file and its row count must stay.
    EXPECT_FALSE(q->Pop(queue::kMetrics));
    EXPECT_FALSE(q->Pop(queue::kMetrics));
    for (int fd : fds) ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  }
  EXPECT_EQ(q->Rows(), 2);
  EXPECT_EQ(drain(*q, queue::kMetrics), (std::vector<std::string>{"1", "2"}));
}

}  // namespace
