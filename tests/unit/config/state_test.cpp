/*
 * Follows the state store from JSON text to sections and keys and back to the saved file. Decode
 * works on a string and Load on the file in the temporary home, and both must treat damage alike:
 * one bad section discards the whole content. Changes mark the store dirty, and Save writes only
 * then, clearing the mark on success. A section may be handed to an owner, which has to be
 * registered before Read so that it is offered the members as they are read, and which writes them
 * back during Save.
 */
#include <map>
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
  // Keys come out sorted, the null routes section becomes an empty object, and the absent standard
  // sections check_state and resolved are added, while the unknown extra section survives.
  EXPECT_EQ(read(config::StateFile()),
            R"({"check_state":{},"extra":{"k":[1,2]},"misc":{"self_degraded":false,"status":"active"},"resolved":{},"routes":{}})");
}

// Every section and key of a store with its stored text, one per line.
std::string dump(const config::State& st, std::initializer_list<const char*> sections) {
  // Sections appear in the order asked for, keys in the order Keys returns them. One line looks
  // like "misc a 3".
  std::string out;
  for (const char* s : sections)
    for (const auto& k : st.Keys(s)) {
      // Keys also lists a key whose value is null, but Get reports it as missing, so the null has
      // to be written out here.
      auto v = st.Get(s, k);
      out += std::string(s) + " " + k + " " + (v ? common::json::Encode(*v) : "null") + "\n";
    }
  return out;
}

TEST(StateDecode, ReadsWhatTheWholeParsedFileHolds) {
  struct Case {
    const char* name;
    const char* file;
    const char* want;  // dump of misc, routes and check_state
  };
  // Repeated keys and sections follow the last one: {"misc":[...],"misc":{"c":3}} is sound, the
  // reverse order is damaged. Damage anywhere empties the store, so misc is lost when routes is an
  // array. Values are re-encoded with sorted keys and plain characters, and 18446744073709551615,
  // the largest unsigned 64-bit number, must survive without being rounded to a double.
  const Case cases[] = {
      {"values stored in the store's own encoding",
       R"({"check_state":{"7:4":{"state":"ok","hist":[{"t":1.5,"avg":0.042}],"bad":0}},)"
       R"("misc":{"b":[1,{"z":null,"a":"\u0041"}]}})",
       "misc b [1,{\"a\":\"A\",\"z\":null}]\n"
       "check_state 7:4 {\"bad\":0,\"hist\":[{\"avg\":0.042,\"t\":1.5}],\"state\":\"ok\"}\n"},
      {"scalars", R"({"misc":{"s":"x","i":-3,"u":18446744073709551615,"f":2.5,"t":true,"n":null}})",
       "misc f 2.5\nmisc i -3\nmisc n null\nmisc s \"x\"\nmisc t true\nmisc u 18446744073709551615\n"},
      {"a later key replaces an earlier one", R"({"misc":{"a":{"x":[1,2]},"a":3}})", "misc a 3\n"},
      {"a later section replaces an earlier one", R"({"misc":{"a":1},"routes":{},"misc":{"b":2}})", "misc b 2\n"},
      {"a null section is empty", R"({"misc":{"a":1},"misc":null,"routes":{"r":1}})", "routes r 1\n"},
      {"a damaged section replaced by a good one", R"({"misc":[1,{"a":2}],"misc":{"c":3}})", "misc c 3\n"},
      {"a good section replaced by a damaged one", R"({"misc":{"c":3},"misc":"x"})", ""},
      {"a damaged section", R"({"misc":{"a":1},"routes":[{"r":1}]})", ""},
      {"not an object", R"([{"misc":{"a":1}}])", ""},
      {"a scalar", "5", ""},
      {"trailing text", R"({"misc":{"a":1}} x)", ""},
      {"cut short", R"({"misc":{"a":[1,2)", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    // Decode is given the text itself, so the path need not exist.
    auto st = config::State::Decode("/nonexistent/state.json", c.file);
    EXPECT_EQ(dump(st, {"misc", "routes", "check_state"}), c.want) << c.name;
  }
}

TEST_F(StateTest, DamagedFileIsIgnoredWhole) {
  ASSERT_TRUE(config::EnsureDirs());
  // In the second body misc is sound and comes first, yet it must go because routes is a number.
  for (const char* body : {"not json", R"({"misc":{"a":1},"routes":5})", "[1]"}) {
    write(config::StateFile(), body);
    auto st = config::State::Load();
    EXPECT_FALSE(st.Get("misc", "a")) << body;
    EXPECT_EQ(st.Keys("routes").size(), 0u);
  }
}

// A file of many stdio buffers reads as its text decodes, and one cut short
// far into it is damaged like any other.
TEST_F(StateTest, LargeFileReadsAsItsText) {
  ASSERT_TRUE(config::EnsureDirs());
  std::string body = R"({"resolved":{)";
  for (int i = 0; i < 6000; ++i)
    body += (i ? "," : "") + std::string(R"("host-)") + std::to_string(i) + R"(.example":{"ips":["192.0.2.)" +
            std::to_string(i % 250) + R"("],"ts":1700000000.25})";
  body += "}}";
  // Guards the cut below: 200,000 bytes are sure to end inside the text only if it is longer than
  // that.
  ASSERT_GT(body.size(), 300'000u);
  write(config::StateFile(), body);
  auto st = config::State::Load();
  auto decoded = config::State::Decode("unused", body);
  EXPECT_EQ(st.Keys("resolved").size(), 6000u);
  EXPECT_EQ(dump(st, {"resolved"}), dump(decoded, {"resolved"}));

  // Thousands of complete members precede the cut, and none of them may be kept.
  write(config::StateFile(), body.substr(0, 200'000));
  EXPECT_TRUE(config::State::Load().Keys("resolved").empty());
}

TEST_F(StateTest, GetSetDeleteSave) {
  ASSERT_TRUE(config::EnsureDirs());
  auto st = config::State::Load();
  EXPECT_FALSE(st.Get("nosuch", "k"));

  st.SetRaw("resolved", "n", "null");
  EXPECT_FALSE(st.Get("resolved", "n"));  // null reads as missing

  st.Set("resolved", "example.net", common::json::Json{{"4", "192.0.2.1"}, {"6", nullptr}});
  // A second Set replaces the stored value whole; nothing is merged from the first.
  st.Set("resolved", "example.net", common::json::Json{{"4", "192.0.2.2"}, {"6", nullptr}});
  ASSERT_TRUE(st.Save());
  // The null under n is saved even though Get treats it as missing.
  EXPECT_EQ(read(config::StateFile()),
            R"({"check_state":{},"misc":{},"resolved":{"example.net":{"4":"192.0.2.2","6":null},"n":null},"routes":{}})");
  EXPECT_FALSE(st.Dirty());

  // Nothing changed: the file is not touched, even when deleted meanwhile.
  std::filesystem::remove(config::StateFile());
  ASSERT_TRUE(st.Save());
  EXPECT_FALSE(std::filesystem::exists(config::StateFile()));

  // Deleting what is not there changes nothing, so it must not cause a write. Deleting n does,
  // since its null is a stored key.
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

// An owner that keeps the numbers it is given and writes them back as
// {"n":N}, refusing anything else.
class NumberOwner final : public config::SectionOwner {
 public:
  std::map<std::string, int64_t> held;
  // Returning true means the owner keeps the value; on false the store keeps it as text.
  bool Take(const std::string& key, const common::json::Json& value) override {
    // The order matters: looking up "n" in a const value is valid only for an object that has the
    // key.
    if (!value.is_object() || !value.contains("n") || !value["n"].is_number_integer()) {
      // A refused value also cancels a number taken earlier for the same key. For "3:4", {"n":3}
      // is followed by a text, and the stale 3 must not remain.
      held.erase(key);
      return false;
    }
    held[key] = value["n"].get<int64_t>();
    return true;
  }
  void Clear() override { held.clear(); }
  void Write(config::SectionWriter& out) override {
    for (const auto& [k, n] : held) out.Member(k) += "{\"n\":" + std::to_string(n) + "}";
  }
};

TEST_F(StateTest, OwnedSectionIsTakenOnReadAndWrittenOnSave) {
  ASSERT_TRUE(config::EnsureDirs());
  write(config::StateFile(), R"({"check_state":{"1:4":{"n":1},"2:4":"text","3:4":{"n":3},"3:4":"later text",)"
                             R"("4:4":"earlier","4:4":{"n":4}},"misc":{"a":1}})");
  // Built directly rather than through Load, which would read the file before the owner could be
  // registered.
  config::State st(config::StateFile());
  NumberOwner owner;
  st.Own("check_state", owner);
  st.Read();
  EXPECT_EQ(owner.held, (std::map<std::string, int64_t>{{"1:4", 1}, {"4:4", 4}})) << "a later key replaces an earlier one";
  EXPECT_EQ(st.Keys("check_state"), (std::vector<std::string>{"2:4", "3:4"})) << "only what the owner refused";
  EXPECT_EQ(st.Get("misc", "a")->get<int>(), 1);

  // Saved: the owner's members and the texts it left, in one key order; an
  // owner's member replaces a text of its key.
  owner.held["0:0"] = 0;
  owner.held["3:4"] = 33;
  owner.held["5:4"] = 5;
  // The store cannot see changes made inside the owner; without Touch it would still count as
  // clean and Save would write nothing.
  st.Touch();
  ASSERT_TRUE(st.Save());
  EXPECT_EQ(read(config::StateFile()),
            R"({"check_state":{"0:0":{"n":0},"1:4":{"n":1},"2:4":"text","3:4":{"n":33},"4:4":{"n":4},"5:4":{"n":5}},)"
            R"("misc":{"a":1},"resolved":{},"routes":{}})");
  EXPECT_FALSE(st.Dirty());

  // A damaged file gives the owner nothing either.
  write(config::StateFile(), R"({"check_state":{"1:4":{"n":1}},"misc":7})");
  NumberOwner again;
  config::State st2(config::StateFile());
  st2.Own("check_state", again);
  st2.Read();
  EXPECT_TRUE(again.held.empty());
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
    // The jthreads join at the end of this block, so the final Save runs after every Set: 4
    // threads times 200 distinct keys give 800.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&st, t] {
        for (int i = 0; i < 200; ++i) {
          st.Set("routes", std::to_string(t) + ":" + std::to_string(i), i);
          // Saves overlap with other threads' Sets. Their results are ignored because the last
          // Save is the one checked.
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
  // The brackets balance, so the text is valid JSON and depth alone is the reason to refuse it.
  write(config::StateFile(), R"({"misc":{"a":1},"routes":{"r":)" + std::string(levels, '[') + std::string(levels, ']') + "}}");
  auto st = config::State::Load();
  EXPECT_FALSE(st.Get("misc", "a"));
  // A deep value from inside the program is refused by Set's own parse too.
  st.SetRaw("routes", "r", std::string(levels, '[') + std::string(levels, ']'));
  EXPECT_EQ(st.Keys("routes").size(), 0u);
  // The refused value must leave the store usable: a later Set and Save still work.
  st.Set("misc", "b", 2);
  ASSERT_TRUE(st.Save());
  EXPECT_EQ(config::State::Load().Get("misc", "b"), 2);
}

}  // namespace
