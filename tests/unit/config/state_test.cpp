#include <thread>

#include "config/state.h"
#include "home_fixture.h"

namespace {

using StateTest = HomeTest;

TEST_F(StateTest, LoadKeepsUnknownSectionsAndAddsStandardOnes) {
  ASSERT_TRUE(config::EnsureDirs());
  write(config::StateFile(), R"({"extra":{"k":[1,2]},"misc":{"status":"active"},"routes":null})");
  auto st = config::State::Load();
  EXPECT_EQ(st.Get("extra", "k")->dump(), "[1,2]");
  EXPECT_EQ(st.Get("misc", "status")->get<std::string>(), "active");
  st.Set("misc", "self_degraded", false);
  ASSERT_TRUE(st.Save());
  EXPECT_EQ(read(config::StateFile()),
            R"({"check_state":{},"extra":{"k":[1,2]},"misc":{"self_degraded":false,"status":"active"},"resolved":{},"routes":{}})");
}

TEST_F(StateTest, DamagedFileIsIgnoredWhole) {
  ASSERT_TRUE(config::EnsureDirs());
  for (const char* body : {"not json", R"({"misc":{"a":1},"routes":5})", "[1]"}) {
    write(config::StateFile(), body);
    auto st = config::State::Load();
    EXPECT_FALSE(st.Get("misc", "a")) << body;
    EXPECT_EQ(st.Keys("routes").size(), 0u);
  }
}

TEST_F(StateTest, GetSetDeleteSave) {
  ASSERT_TRUE(config::EnsureDirs());
  auto st = config::State::Load();
  EXPECT_FALSE(st.Get("nosuch", "k"));

  st.SetRaw("resolved", "n", "null");
  EXPECT_FALSE(st.Get("resolved", "n"));  // null reads as missing

  st.Set("resolved", "example.net", common::json::Json{{"4", "192.0.2.1"}, {"6", nullptr}});
  st.Set("resolved", "example.net", common::json::Json{{"4", "192.0.2.2"}, {"6", nullptr}});
  ASSERT_TRUE(st.Save());
  EXPECT_EQ(read(config::StateFile()),
            R"({"check_state":{},"misc":{},"resolved":{"example.net":{"4":"192.0.2.2","6":null},"n":null},"routes":{}})");
  EXPECT_FALSE(st.Dirty());

  // Nothing changed: the file is not touched, even when deleted meanwhile.
  std::filesystem::remove(config::StateFile());
  ASSERT_TRUE(st.Save());
  EXPECT_FALSE(std::filesystem::exists(config::StateFile()));

  st.Delete("resolved", "missing");
  st.Delete("nosuch", "missing");
  EXPECT_FALSE(st.Dirty());
  st.Delete("resolved", "n");
  EXPECT_TRUE(st.Dirty());
  st.Set("newsection", "k", "<v>");
  EXPECT_EQ(st.Keys("newsection"), std::vector<std::string>{"k"});
  ASSERT_TRUE(st.Save());
  EXPECT_NE(read(config::StateFile()).find(R"("newsection":{"k":"\u003cv\u003e"})"), std::string::npos);
}

TEST_F(StateTest, FailedSaveStaysDirtyAndRetries) {
  auto st = config::State::Load();  // data directory does not exist yet
  st.Set("misc", "asn_etag", "e1");
  EXPECT_FALSE(st.Save());
  EXPECT_TRUE(st.Dirty());
  ASSERT_TRUE(config::EnsureDirs());
  ASSERT_TRUE(st.Save());
  EXPECT_EQ(config::State::Load().Get("misc", "asn_etag")->get<std::string>(), "e1");
}

TEST_F(StateTest, ConcurrentSetsAndSavesLoseNothing) {
  ASSERT_TRUE(config::EnsureDirs());
  auto st = config::State::Load();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&st, t] {
        for (int i = 0; i < 200; ++i) {
          st.Set("routes", std::to_string(t) + ":" + std::to_string(i), i);
          if (i % 50 == 0) (void)st.Save();
        }
      });
  }
  ASSERT_TRUE(st.Save());
  EXPECT_EQ(config::State::Load().Keys("routes").size(), 800u);
}

}  // namespace

namespace {

TEST_F(StateTest, DeeplyNestedFileIsIgnoredLikeADamagedOne) {
  ASSERT_TRUE(config::EnsureDirs());
  const int levels = 100000;
  write(config::StateFile(), R"({"misc":{"a":1},"routes":{"r":)" + std::string(levels, '[') + std::string(levels, ']') + "}}");
  auto st = config::State::Load();
  EXPECT_FALSE(st.Get("misc", "a"));
  // A deep value from inside the program is refused by Set's own parse too.
  st.SetRaw("routes", "r", std::string(levels, '[') + std::string(levels, ']'));
  EXPECT_EQ(st.Keys("routes").size(), 0u);
  st.Set("misc", "b", 2);
  ASSERT_TRUE(st.Save());
  EXPECT_EQ(config::State::Load().Get("misc", "b"), 2);
}

}  // namespace
