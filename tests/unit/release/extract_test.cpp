// Extraction against a corpus of good and hostile packages made by Python's
// tarfile (tests/release/hostile_corpus.py).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "common/process.h"
#include "config/home_fixture.h"
#include "release/release.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a corpus freshly made by the Python script, a staging path that SetUp does not
// create, and a directory outside it holding one file. Hostile entries aim at that directory, so a
// change there shows that extraction escaped.
class ExtractTest : public HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    corpus_ = home_ + "/corpus";
    outside_ = home_ + "/outside";
    stage_ = home_ + "/stage";
    // Made before the script runs, which is given this path to build entries that point at it.
    fs::create_directories(outside_);
    write(outside_ + "/keep", "keep");
    auto r = common::RunProcess(common::Ctx(), {"/usr/bin/python3", std::string(VELTO_TEST_KEY_DIR) +
                                                                        "/hostile_corpus.py", corpus_, outside_});
    ASSERT_TRUE(r && r->Success()) << (r ? r->output : r.error().text());
  }

  // Returns the error text, or "" on success, so that one comparison covers both. Calls within a
  // test share stage_.
  std::string extract(const std::string& name, release::ExtractLimits lim = release::DefaultExtractLimits()) {
    auto st = release::Extract(corpus_ + "/" + name + ".tar.gz", stage_, lim);
    return st ? "" : st.error().text();
  }
  // Every path below dir, relative, with a trailing "/" on directories.
  static std::set<std::string> tree(const std::string& dir) {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
      auto rel = fs::relative(e.path(), dir).string();
      // is_directory() follows links, so a link to a directory would look like one without the
      // second check.
      out.insert(e.is_directory() && !e.is_symlink() ? rel + "/" : rel);
    }
    return out;
  }
  // Compares names only, not content. The staging directory must exist, as the iterator throws
  // otherwise.
  void expectOutsideUntouched() {
    EXPECT_EQ(tree(outside_), std::set<std::string>{"keep"});
    for (auto& e : fs::recursive_directory_iterator(stage_)) EXPECT_FALSE(e.is_symlink()) << e.path();
  }

  std::string corpus_, outside_, stage_;
};

TEST_F(ExtractTest, LayoutAndPathRules) {
  struct Case {
    // The exact error, or "" when extraction must succeed.
    std::string name, want;
    std::set<std::string> files;  // the staging directory afterwards (on success)
  } cases[] = {
      {"good", "", {"VERSION", "systemd/", "systemd/velto-probe.service"}},
      {"dot_slash", "", {"VERSION", "sysctl/", "sysctl/90-velto.conf"}},
      {"only_top", "", {}},
      {"empty", "empty archive", {}},
      {"dotdot", "bad archive layout: velto-probe/../evil", {}},
      {"dotdot_deep", "bad archive layout: velto-probe/a/../../../evil", {}},
      {"absolute", "bad archive layout: " + outside_ + "/abs", {}},
      {"other_top", "bad archive layout: other/VERSION", {}},
      {"symlink_dir", "", {"d/", "d/f"}},
      {"symlink_file", "", {"f"}},
      {"hardlink", "", {}},
      {"device", "", {}},
      {"fifo", "", {}},
  };
  // The cases share one staging directory, so an exact tree also proves that the files of the case
  // before are gone: "only_top" must leave nothing of "dot_slash". Expected paths lack the
  // package's top directory, which is stripped. Links, devices and fifos are left out without an
  // error, while a path that climbs out or has another top refuses the archive.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract(c.name), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(tree(stage_), c.files);
    }
    expectOutsideUntouched();
  }
  // The tree check would miss a file overwritten in place, so the content is read too.
  EXPECT_EQ(read(stage_ + "/../outside/keep"), "keep");
}

TEST_F(ExtractTest, KeepsOnlyThePermissionBits) {
  ASSERT_EQ(extract("setuid"), "");
  // The umask can be read only by setting it, so it is set to 0 and put back at once. With a umask
  // of 022, the 0777 expected below becomes 0755.
  mode_t old = ::umask(0);
  ::umask(old);
  EXPECT_EQ(modeOf(stage_ + "/velto-probe"), 0755u & ~old);
  EXPECT_EQ(modeOf(stage_ + "/sticky"), 0777u & ~old);
  EXPECT_EQ(modeOf(stage_ + "/nomode"), 0644u & ~old);
}

TEST_F(ExtractTest, BoundsContentAndEntries) {
  // The limits are content bytes, then entries; 1 << 20 is the 1048576 in the message.
  EXPECT_EQ(extract("bomb", {1 << 20, 100}), "archive content exceeds 1048576 bytes");
  EXPECT_EQ(tree(stage_), std::set<std::string>{}) << "refused before writing";
  EXPECT_EQ(extract("many", {1 << 20, 20}), "archive has more than 20 entries");
  // The same package passes once the entry limit is high enough, so the refusal above came from
  // the count alone.
  EXPECT_EQ(extract("many", {1 << 20, 51}), "");
  EXPECT_EQ(tree(stage_).size(), 50u);
}

TEST_F(ExtractTest, EmptiesTheTargetAndNeverFollowsItAsALink) {
  write(stage_ + "/old", "old");
  ASSERT_EQ(extract("good"), "");
  EXPECT_FALSE(fs::exists(stage_ + "/old"));
  // A staging path that is a link to elsewhere is replaced, not written through.
  fs::remove_all(stage_);
  // Were the link followed, emptying the target would delete "keep" or the package would land
  // beside it; the check at the end catches both.
  fs::create_directory_symlink(outside_, stage_);
  ASSERT_EQ(extract("good"), "");
  EXPECT_FALSE(fs::is_symlink(stage_));
  expectOutsideUntouched();
}

TEST_F(ExtractTest, NotAPackage) {
  // Here just some error is required, without fixing its wording.
  EXPECT_NE(extract("not_gzip"), "");
  // The entries of a good package, but not gzip-compressed: refused before
  // anything is unpacked.
  EXPECT_NE(extract("plain_tar").find("not a gzip-compressed tar (compression: none)"), std::string::npos)
      << extract("plain_tar");
  for (const char* other : {"bzip2_tar", "xz_tar"}) EXPECT_NE(extract(other), "") << other;
  // None of the refused files may even create the staging directory.
  EXPECT_FALSE(fs::exists(stage_));
  // A package that cannot be opened must be named in the error.
  auto st = release::Extract(home_ + "/missing.tar.gz", stage_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("missing.tar.gz"), std::string::npos) << st.error().text();
}

}  // namespace
