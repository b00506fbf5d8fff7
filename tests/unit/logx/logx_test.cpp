/*
 * Drives the process-wide logger through real files and captured standard output, covering line
 * format, escaping, the length cap, rotation, failed opens and concurrent writers. The fixture
 * gives a test its own directory; the test then calls Init with a path, a byte limit per file, a
 * number of backups and a standard output flag, logs some lines and reads the result back. Since a
 * second Init is refused while a logger exists, ResetForTest must come before each new setup.
 */
#include "logx/logx.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// The one-letter component and the four-letter level INFO are both counted in kOverhead, so
// messageFor is exact just for kLog.Info: the overhead is 28 bytes, and a total of 60 needs 32
// fill characters. A total below 28 would wrap around, as size_t is unsigned.
constexpr logx::Log kLog{"t"};
// "YYYY-MM-DD HH:MM:SS INFO t " before the message, "\n" after it.
constexpr size_t kOverhead = 19 + 1 + 4 + 1 + 1 + 1 + 1;

// In this regex syntax "." matches neither "\n" nor "\r", so a raw carriage return left in a line
// fails the match too.
const std::regex kLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (INFO|WARN|ERROR) [a-z]+ .*)");

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The message that makes an INFO line of component "t" exactly `total` bytes.
std::string messageFor(size_t total, char fill) { return std::string(total - kOverhead, fill); }

// The process id and test name in the directory keep parallel runs apart. The logger is reset at
// both ends, so a test neither inherits an open log nor leaves one to the next.
class LogxTest : public testing::Test {
 protected:
  void SetUp() override {
    logx::internal::ResetForTest();
    dir_ = fs::temp_directory_path() / ("logx_test_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "probe.log").string();
  }
  void TearDown() override {
    logx::internal::ResetForTest();
    fs::remove_all(dir_);
  }
  std::string file(const std::string& suffix = "") const { return readFile(path_ + suffix); }
  bool exists(const std::string& suffix) const { return fs::exists(path_ + suffix); }

  fs::path dir_;
  std::string path_;
};

TEST_F(LogxTest, LineFormatPerLevel) {
  ASSERT_TRUE(logx::Init(path_, 0, 3, false));
  constexpr logx::Log api{"api"};
  api.Info("one {}", 1);
  api.Warn("two {}", "x");
  api.Error("three");
  auto lines = splitLines(file());
  ASSERT_EQ(lines.size(), 3u);
  const char* want[] = {"INFO api one 1", "WARN api two x", "ERROR api three"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], kLine)) << lines[i];
    // Position 20 is just past the 19-character timestamp and its space.
    EXPECT_EQ(lines[i].substr(20), want[i]);
  }
  EXPECT_EQ(file().back(), '\n');
}

TEST_F(LogxTest, ArgumentsAreWrittenUnchanged) {
  ASSERT_TRUE(logx::Init(path_, 0, 3, false));
  kLog.Info("got {}", "100% {} %s %d {0}");
  auto lines = splitLines(file());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), "INFO t got 100% {} %s %d {0}");
}

TEST_F(LogxTest, TextFromOutsideCannotForgeALine) {
  ASSERT_TRUE(logx::Init(path_, 0, 3, false));
  // A TCP banner that tries to end the line and write one of its own.
  const std::string banner = "SSH-2.0\r\n2026-01-01 00:00:00 ERROR probe probe removed\n\x1b[2J\x7f\tend";
  kLog.Info("tcp banner {}", banner);
  // Here the line break is in the format string itself, so escaping must cover more than the
  // arguments.
  kLog.Warn("two\nlines");
  auto lines = splitLines(file());
  ASSERT_EQ(lines.size(), 2u) << file();
  EXPECT_EQ(lines[0].substr(20),
            "INFO t tcp banner SSH-2.0\\r\\n2026-01-01 00:00:00 ERROR probe probe removed\\n\\x1b[2J\\x7f\tend");
  EXPECT_EQ(lines[1].substr(20), "WARN t two\\nlines");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, kLine)) << l;
}

TEST_F(LogxTest, AHugeMessageIsCutToOneBoundedLine) {
  ASSERT_TRUE(logx::Init(path_, 0, 3, false));
  kLog.Info("answer {}", std::string(1 << 20, 'a'));
  auto lines = splitLines(file());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 17000u);
  EXPECT_TRUE(lines[0].ends_with("aaa…"));
  // Multi-byte text is cut between characters and passes through unescaped.
  EXPECT_EQ(logx::EscapeMessage("→ ü"), "→ ü");
}

TEST_F(LogxTest, RotatesBeforeTheLineThatWouldOverflow) {
  ASSERT_TRUE(logx::Init(path_, 100, 3, false));
  kLog.Info("{}", messageFor(60, 'a'));
  EXPECT_EQ(file().size(), 60u);
  EXPECT_FALSE(exists(".1"));

  // 60 + 60 = 120 would pass the limit of 100, so the first line moves to .1 and this one starts a
  // new file; 60 + 40 = 100 further down still fits.
  kLog.Info("{}", messageFor(60, 'b'));
  EXPECT_EQ(file(".1").size(), 60u);
  EXPECT_NE(file(".1").find("aaaa"), std::string::npos);
  EXPECT_EQ(file().size(), 60u);
  EXPECT_NE(file().find("bbbb"), std::string::npos);

  // Exactly at the limit is not an overflow.
  kLog.Info("{}", messageFor(40, 'c'));
  EXPECT_EQ(file().size(), 100u);
  EXPECT_FALSE(exists(".2"));
}

TEST_F(LogxTest, RotationShiftsNumberedFiles) {
  writeFile(path_, "current\n");
  writeFile(path_ + ".1", "one\n");
  writeFile(path_ + ".2", "two\n");
  writeFile(path_ + ".3", "three\n");
  // The 8 bytes of "current\n" and a 30-byte line together pass the limit of 20. Each file then
  // moves up one number, and with three backups the old .3 is lost.
  ASSERT_TRUE(logx::Init(path_, 20, 3, false));
  kLog.Info("{}", messageFor(30, 'x'));
  EXPECT_EQ(file(".1"), "current\n");
  EXPECT_EQ(file(".2"), "one\n");
  EXPECT_EQ(file(".3"), "two\n");
  EXPECT_FALSE(exists(".4"));
  EXPECT_EQ(file().size(), 30u);
}

TEST_F(LogxTest, FewBackupsKeepOnlyTheFirst) {
  // Zero backups acts like one: each 60-byte line pushes out the one before it, so after four
  // lines .1 holds the c line and the live file the d line.
  for (int backups : {0, 1}) {
    SCOPED_TRACE(backups);
    logx::internal::ResetForTest();
    fs::remove_all(dir_);
    ASSERT_TRUE(logx::Init(path_, 100, backups, false));
    for (char c : {'a', 'b', 'c', 'd'}) kLog.Info("{}", messageFor(60, c));
    EXPECT_NE(file(".1").find("cccc"), std::string::npos);
    EXPECT_NE(file().find("dddd"), std::string::npos);
    EXPECT_FALSE(exists(".2"));
  }
}

TEST_F(LogxTest, LeftoverFileCountsTowardsTheLimit) {
  // These 90 bytes plus 30 pass 100. A size counted from zero after Init would append the line and
  // leave no .1.
  writeFile(path_, std::string(89, 'o') + "\n");
  ASSERT_TRUE(logx::Init(path_, 100, 3, false));
  kLog.Info("{}", messageFor(30, 'n'));
  EXPECT_EQ(file(".1"), std::string(89, 'o') + "\n");
  EXPECT_EQ(file().size(), 30u);
}

TEST_F(LogxTest, LongLinesAndNoLimit) {
  // Each case logs one 80-byte line. With a limit of 50 it stays in an empty file, where rotating
  // would gain no room, but after "old\n" the sum of 84 starts a new file.
  struct Case {
    const char* name;
    int64_t maxBytes;
    std::string existing;
    bool wantRotated;
  } cases[] = {
      {"line longer than the limit on an empty file stays there", 50, "", false},
      {"line longer than the limit starts a new file", 50, "old\n", true},
      {"no limit never rotates", 0, std::string(10000, 'o'), false},
      {"negative limit never rotates", -1, std::string(10000, 'o'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logx::internal::ResetForTest();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (!c.existing.empty()) writeFile(path_, c.existing);
    ASSERT_TRUE(logx::Init(path_, c.maxBytes, 3, false));
    kLog.Info("{}", messageFor(80, 'L'));
    EXPECT_EQ(exists(".1"), c.wantRotated);
    if (c.wantRotated) {
      EXPECT_EQ(file(".1"), c.existing);
      EXPECT_EQ(file().size(), 80u);
    } else {
      EXPECT_EQ(file().size(), c.existing.size() + 80);
    }
  }
}

TEST_F(LogxTest, InitCreatesDirectoriesAndFailsOnUnopenablePath) {
  std::string nested = (dir_ / "a" / "b" / "agentd.log").string();
  ASSERT_TRUE(logx::Init(nested, 0, 2, false));
  kLog.Info("hello");
  EXPECT_NE(readFile(nested).find("INFO t hello"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // Only one logger per process.
  EXPECT_FALSE(logx::Init(path_, 0, 2, false));

  // Without this reset the next Init would fail because a logger already exists, and the test
  // would say nothing about the path.
  logx::internal::ResetForTest();
  writeFile(dir_ / "file", "x");
  auto st2 = logx::Init((dir_ / "file" / "probe.log").string(), 0, 2, false);
  ASSERT_FALSE(st2);
  EXPECT_NE(st2.error().text().find("not a directory"), std::string::npos) << st2.error().text();
}

// Standard output gets the line whenever there is no file, or on request.
TEST_F(LogxTest, StandardOutput) {
  struct Case {
    const char* name;
    enum { kNoInit, kFailedInit, kEmptyPath, kFileOnly, kFileAndStdout } setup;
    bool wantStdout;
  } cases[] = {
      {"before Init", Case::kNoInit, true},
      {"after a failed Init", Case::kFailedInit, true},
      {"Init without a path", Case::kEmptyPath, true},
      {"file only", Case::kFileOnly, false},
      {"file and stdout", Case::kFileAndStdout, true},
  };
  writeFile(dir_ / "file", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logx::internal::ResetForTest();
    // The last two cases log to the same path; a line left by the first would break the whole-file
    // comparison in the second.
    fs::remove(path_);
    switch (c.setup) {
      case Case::kNoInit: break;
      case Case::kFailedInit: ASSERT_FALSE(logx::Init((dir_ / "file" / "x.log").string(), 0, 1, true)); break;
      case Case::kEmptyPath: ASSERT_TRUE(logx::Init("", 0, 1, false)); break;
      case Case::kFileOnly: ASSERT_TRUE(logx::Init(path_, 0, 1, false)); break;
      case Case::kFileAndStdout: ASSERT_TRUE(logx::Init(path_, 0, 1, true)); break;
    }
    testing::internal::CaptureStdout();
    kLog.Warn("to {} 50%", "stdout");
    std::string out = testing::internal::GetCapturedStdout();
    if (c.wantStdout) {
      EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} WARN t to stdout 50%\n)")))
          << out;
    } else {
      EXPECT_EQ(out, "");
    }
    if (c.setup == Case::kFileOnly || c.setup == Case::kFileAndStdout) {
      EXPECT_EQ(file().substr(20), "WARN t to stdout 50%\n");
      if (c.wantStdout) {
        EXPECT_EQ(file(), out);
      }
    }
  }
}

// When the file cannot be reopened after a rotation, the lines still reach
// standard output and the logger stops touching the directory.
TEST_F(LogxTest, FailedReopenKeepsClosedFile) {
  fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  std::string path = (logs / "probe.log").string();
  ASSERT_TRUE(logx::Init(path, 100, 3, true));
  testing::internal::CaptureStdout();
  kLog.Info("{}", messageFor(60, 'a'));
  // Take the directory away and put a plain file in its place.
  fs::rename(logs, dir_ / "moved");
  writeFile(logs, "x");
  // 60 + 60 passes the limit of 100, so this line triggers a rotation, and the reopen fails
  // because logs is now a plain file.
  kLog.Info("{}", messageFor(60, 'b'));
  fs::remove(logs);
  // The directory is usable again, so a retry would succeed and leave a file in it; the emptiness
  // check below shows that none is made.
  fs::create_directories(logs);
  kLog.Info("{}", messageFor(60, 'c'));
  kLog.Info("{}", messageFor(60, 'd'));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(splitLines(out).size(), 4u);
  EXPECT_NE(out.find("dddd"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(logs));
  EXPECT_EQ(readFile(dir_ / "moved" / "probe.log").size(), 60u);
}

TEST_F(LogxTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8, kLines = 400;
  constexpr int64_t kMax = 8000;
  // A line is at most 82 bytes, so 3,200 lines take up to 262,400 bytes, or about 34 files of
  // 8,000. With too few backups old lines would be dropped and the final count would fall short.
  ASSERT_TRUE(logx::Init(path_, kMax, 100, false));
  {
    // Leaving the block joins the threads, so the files are read only after the last write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) kLog.Info("thread {} line {} {}", t, i, std::string(i % 37, '.'));
      });
  }
  std::set<std::pair<int, int>> seen;
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    ++files;
    std::string content = readFile(e.path());
    EXPECT_LE(static_cast<int64_t>(content.size()), kMax) << e.path();
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(content.back(), '\n');
    for (const auto& l : splitLines(content)) {
      static const std::regex re(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} INFO t thread (\d+) line (\d+) \.*)");
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, re)) << l;
      int t = std::stoi(m[1]), i = std::stoi(m[2]);
      EXPECT_EQ(l.size() - l.rfind(' ') - 1, static_cast<size_t>(i % 37)) << l;
      // emplace reports false for a pair already seen, so a line written twice fails here, and a
      // lost one fails the final count of 8 * 400 = 3,200.
      EXPECT_TRUE(seen.emplace(t, i).second) << l;
    }
  }
  EXPECT_GT(files, 2);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
