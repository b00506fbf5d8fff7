// The command runner with a fake center: result forms, order, the restart
// that ends a list, and how a failed fetch or post is handled.
#include "probe/commands/commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "api/client.h"
#include "config/paths.h"
#include "logx/logx.h"

namespace probe {
namespace {

using common::json::Json;

// Stands in for the center in both directions. Fetch returns a copy of the same `list` on each
// call, so a test sets it once before Run, either to commands or to an error. Results are kept
// parsed, which makes comparisons independent of spacing in the posted text.
struct FakeCenter : CommandAPI {
  common::Result<std::vector<api::Command>> list;
  std::vector<std::tuple<int64_t, bool, Json>> posted;
  bool failPost = false;

  common::Result<std::vector<api::Command>> Fetch(const common::Ctx&) override { return list; }
  common::Status Post(const common::Ctx&, int64_t id, bool ok, const std::string& result) override {
    // Recorded before failPost is looked at, so a refused post still shows up in `posted`, and its
    // size counts attempts rather than successes.
    posted.emplace_back(id, ok, Json::parse(result));
    if (failPost) return common::Fail("post refused");
    return common::Ok();
  }
};

// Without a payload the command carries a JSON null, not an empty object; the tests rely on the
// runner turning that into {}.
api::Command cmd(int64_t id, std::string type, Json payload = Json()) {
  api::Command c;
  c.ID = id;
  c.Type = std::move(type);
  c.Payload = std::move(payload);
  return c;
}

// The link as the commands see it: it hears of failed fetches.
struct FailureLink : LinkStanding {
  std::vector<std::string> failures;
  bool Active() const override { return true; }
  bool Registered() const override { return true; }
  void Refused(std::string_view) override {}
  void Failed(const common::Ctx&, std::string_view what, const common::Error& e) override {
    failures.push_back(std::string(what) + ": " + e.text());
  }
};

// Every test gets a fresh runner with three handlers: one that returns its payload, one that
// returns no text and one that fails. The constructor body may pass `center` and `link` although
// they are declared further down, since all members exist before the body runs.
class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    Commands::Hooks h;
    // Restarting only counts here, and the zero pause keeps the restart test from waiting.
    h.restart = [this] { ++restarts; };
    h.restartPause = std::chrono::milliseconds(0);
    run = std::make_unique<Commands>(center, link, h);
    run->Handle("echo", [this](const common::Ctx&, const Payload& p) -> Answer {
      // `seen` grows once per echo run, so tests can tell a command that ran from one that was
      // merely listed.
      seen.push_back(p);
      return common::json::Encode(p);
    });
    run->Handle("none", [](const common::Ctx&, const Payload&) -> Answer { return std::string(); });
    run->Handle("fail", [](const common::Ctx&, const Payload& p) -> Answer {
      return common::Fail("failed with {}", plStr(p, "why"));
    });
  }
  FakeCenter center;
  FailureLink link;
  // Bound to the vector inside `link`, so `link` has to stay declared above it.
  std::vector<std::string>& failures = link.failures;
  std::unique_ptr<Commands> run;
  std::vector<Payload> seen;
  int restarts = 0;
};

TEST_F(CommandsTest, EveryCommandGetsOneResultInOrder) {
  // The payloads cover an object, an array and none at all; the last two both reach the echo
  // handler as an empty object.
  center.list = std::vector<api::Command>{
      cmd(1, "echo", Json::parse(R"({"b":1,"a":"x"})")), cmd(2, "bogus"), cmd(3, "none"),
      cmd(4, "fail", Json::parse(R"({"why":"a reason"})")), cmd(5, "echo", Json::parse("[1,2]")), cmd(6, "echo")};
  run->Run(common::Ctx());
  using P = std::tuple<int64_t, bool, Json>;
  // An unknown type and a failing handler give the same form, false with an "error" text, while a
  // handler's empty answer is posted as {}.
  std::vector<P> want = {
      P{1, true, Json::parse(R"({"a":"x","b":1})")},
      P{2, false, Json{{"error", "unknown command bogus"}}},
      P{3, true, Json::object()},
      P{4, false, Json{{"error", "failed with a reason"}}},
      P{5, true, Json::object()},  // a payload that is not an object counts as empty
      P{6, true, Json::object()},
  };
  EXPECT_EQ(center.posted, want);
  EXPECT_EQ(restarts, 0);
}

// Every command is logged as "command <type> <payload>" before anything
// else, a type this program does not know as well (its warning follows).
TEST_F(CommandsTest, EveryCommandIsLoggedFirst) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/velto-commands-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string log = dir + "/probe.log";
  ASSERT_TRUE(logx::Init(log, 0, 1, false));
  center.list = std::vector<api::Command>{cmd(1, "echo", Json::parse(R"({"b":1,"a":"x"})")),
                                          cmd(2, "bogus", Json::parse(R"({"n":2})")), cmd(3, "restart")};
  run->Run(common::Ctx());
  logx::internal::ResetForTest();
  // An unreadable log becomes empty text, which then fails the comparison below instead of ending
  // the test here.
  std::string text = config::ReadFile(log).value_or("");
  std::filesystem::remove_all(dir);
  std::vector<std::string> lines;
  // Each line needs its 20-character prefix. With a line starting at 0 and its newline at 50,
  // substr(20, 30) keeps the message without the newline. Text after the last newline is not
  // collected.
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at + 20, nl - at - 20));  // after the time stamp
  std::vector<std::string> want = {
      R"(INFO probe command echo {"a":"x","b":1})",
      R"(INFO probe command bogus {"n":2})",
      R"(WARN probe command "bogus": unknown type, answered as failed)",
      R"(INFO probe command restart {})",
      R"(INFO probe restart requested by center)",
  };
  EXPECT_EQ(lines, want) << text;
}

// The one entry in `seen` comes from command 1; command 3 is neither run nor answered, although it
// was in the same fetched list.
TEST_F(CommandsTest, RestartIsAnsweredThenEndsTheList) {
  center.list = std::vector<api::Command>{cmd(1, "echo"), cmd(2, "restart"), cmd(3, "echo")};
  run->Run(common::Ctx());
  ASSERT_EQ(center.posted.size(), 2u);
  EXPECT_EQ(center.posted[1], std::make_tuple(int64_t{2}, true, Json{{"ok", true}}));
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(CommandsTest, FailedPostDoesNotStopTheRest) {
  center.failPost = true;
  center.list = std::vector<api::Command>{cmd(1, "echo"), cmd(2, "echo")};
  run->Run(common::Ctx());
  EXPECT_EQ(center.posted.size(), 2u);
}

TEST_F(CommandsTest, FailedFetchIsReportedAsExchangeFailure) {
  center.list = common::Fail(api::ErrUnauthorized);
  run->Run(common::Ctx());
  ASSERT_EQ(failures.size(), 1u);
  // rfind with position 0 can only match at the very start, so this is a prefix test that leaves
  // the error's own wording open.
  EXPECT_EQ(failures[0].rfind("commands: ", 0), 0u);
  EXPECT_TRUE(center.posted.empty());
}

// The stop arrives while command 1 is being handled. Its result is still posted, but command 2 is
// neither run nor answered, so the runner has to look at the token between commands.
TEST_F(CommandsTest, StoppingServiceRunsNothingMore) {
  std::stop_source stop;
  run->Handle("stop", [&](const common::Ctx&, const Payload&) -> Answer {
    stop.request_stop();
    return std::string("{}");
  });
  center.list = std::vector<api::Command>{cmd(1, "stop"), cmd(2, "echo")};
  run->Run(common::Ctx(stop.get_token()));
  EXPECT_EQ(center.posted.size(), 1u);
  EXPECT_TRUE(seen.empty());
}

TEST(UpdateRequestBody, ForceTimeVersionInNameOrder) {
  EXPECT_EQ(UpdateRequestBody("2", 1700000000.5), R"({"force":true,"ts":1700000000.5,"version":"2"})");
}

}  // namespace
}  // namespace probe
