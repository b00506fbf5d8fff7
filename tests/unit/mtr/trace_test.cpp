// mtr's report decoder against the outputs mtr is known to print (numbers as
// text, "???" hops, empty hub lists, error text instead of JSON), the JSON
// forms of hops and routes, and the runner's argument list and error rules
// with small shell scripts standing in for mtr.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stop_token>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mtr/mtr_internal.h"

namespace {

using namespace std::chrono_literals;
using mtr::Hop;
using std::nullopt;

// What mtr 0.95 prints for a one-hop trace (`mtr -n -j -c 2 127.0.0.1`).
constexpr const char* kRealReport = R"({
    "report": {
        "mtr": {"src": "vm", "dst": "127.0.0.1", "tos": 0, "tests": 2, "psize": "64", "bitpattern": "0x00"},
        "hubs": [
            {"count": 1, "host": "127.0.0.1", "Loss%": 0.0, "Snt": 2, "Last": 0.106, "Avg": 0.091,
             "Best": 0.076, "Wrst": 0.106, "StDev": 0.021}
        ]
    }
})";

// Inserts the hub text unchecked, so a case can pass an empty list, null or a hub of the wrong
// kind.
std::string report(const std::string& hubs) { return R"({"report":{"mtr":{"dst":"11.0.2.2"},"hubs":[)" + hubs + "]}}"; }

TEST(ParseJSON, KnownOutputs) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<Hop> want;
  };
  // The expected values follow the order number, host, loss, average, best, worst. A missing or
  // null report or hub list is an empty trace, not an error. Unusable loss becomes 0 and unusable
  // times become nullopt, while the 0.0 times mtr prints for a silent hop stay 0.0. Text numbers
  // may have spaces around them, a plus sign or an exponent ("1e1" is 10), but hex, inf, nan and
  // overflow are refused. An unusable count, such as 1e300, becomes the position from 1. Hop
  // numbers need not be unique: 2.9 is cut to 2, and the next hub without a count is also 2.
  const Case cases[] = {
      {"real report", kRealReport, {{1, "127.0.0.1", 0, 0.091, 0.076, 0.106}}},
      {"empty hubs", report(""), {}},
      {"no report", R"({"other":1})", {}},
      {"null report", R"({"report":null})", {}},
      {"no hubs", R"({"report":{"mtr":{}}})", {}},
      {"null hubs", R"({"report":{"hubs":null}})", {}},
      {"no reply hop as mtr prints it",
       report(R"({"count":1,"host":"11.0.1.1","Loss%":0.0,"Avg":0.5,"Best":0.25,"Wrst":1.0},)"
              R"({"count":2,"host":"???","Loss%":100.0,"Snt":3,"Last":0.0,"Avg":0.0,"Best":0.0,"Wrst":0.0})"),
       {{1, "11.0.1.1", 0, 0.5, 0.25, 1.0}, {2, "???", 100, 0.0, 0.0, 0.0}}},
      {"host missing, empty or not text",
       report(R"({"count":1},{"count":2,"host":""},{"count":3,"host":17},{"count":4,"host":null})"),
       {{1, "???", 0, nullopt, nullopt, nullopt},
        {2, "???", 0, nullopt, nullopt, nullopt},
        {3, "???", 0, nullopt, nullopt, nullopt},
        {4, "???", 0, nullopt, nullopt, nullopt}}},
      {"numbers as text (older mtr)",
       report(R"({"count":"3","host":"11.0.1.1","Loss%":"12.5","Avg":" 12.5 ","Best":"1e1","Wrst":"+7"})"),
       {{3, "11.0.1.1", 12.5, 12.5, 10.0, 7.0}}},
      {"unusable numbers fall back",
       report(R"({"count":"x","host":"a","Loss%":"","Avg":"abc","Best":true,"Wrst":"0x10"},)"
              R"({"count":null,"host":"b","Loss%":null,"Avg":"inf","Best":"nan","Wrst":[1]},)"
              R"({"count":1e300,"host":"c","Loss%":{},"Avg":"1e999","Best":"1.5.","Wrst":". "})"),
       {{1, "a", 0, nullopt, nullopt, nullopt},
        {2, "b", 0, nullopt, nullopt, nullopt},
        {3, "c", 0, nullopt, nullopt, nullopt}}},
      {"hop number truncated, missing count is the position",
       report(R"({"count":2.9,"host":"a"},{"host":"b"},{"count":"-1","host":"c"})"),
       {{2, "a", 0, nullopt, nullopt, nullopt}, {2, "b", 0, nullopt, nullopt, nullopt}, {-1, "c", 0, nullopt, nullopt, nullopt}}},
      {"member names in any case, unknown members ignored",
       R"({"REPORT":{"Hubs":[{"COUNT":1,"Host":"11.0.1.1","loss%":5,"avg":1,"BEST":0.5,"wrst":2,"Extra":"x"}]}})",
       {{1, "11.0.1.1", 5, 1.0, 0.5, 2.0}}},
      {"null hub falls back", report("null"), {{1, "???", 0, nullopt, nullopt, nullopt}}},
  };
  for (const auto& c : cases) {
    auto got = mtr::ParseJSON(c.in);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ParseJSON, NotAReport) {
  struct Case {
    const char* name;
    std::string in;
    std::string wantPrefix;
  };
  // Null or absent members are accepted, but a present member of the wrong kind fails the whole
  // report: in the last case the good first hub is not returned either. Hubs are counted from 1 in
  // the message, so the 5 after {"host":"a"} is hub 2.
  const Case cases[] = {
      {"empty output", "", "mtr json: invalid json: "},
      {"error text", "mtr: Failed to resolve host: x: Name or service not known\n", "mtr json: invalid json: "},
      {"cut off", R"({"report":{"hubs":[{"count":1,)", "mtr json: invalid json: "},
      {"trailing garbage", kRealReport + std::string("}"), "mtr json: invalid json: "},
      {"a list", "[1,2]", "mtr json: not an object"},
      {"report of the wrong kind", R"({"report":[]})", "mtr json: report is not an object"},
      {"hubs of the wrong kind", R"({"report":{"hubs":{"count":1}}})", "mtr json: hubs is not a list"},
      {"hub of the wrong kind", report(R"({"host":"a"},5)"), "mtr json: hub 2 is not an object"},
  };
  for (const auto& c : cases) {
    auto got = mtr::ParseJSON(c.in);
    ASSERT_FALSE(got) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test. Whatever the
    // JSON parser adds after the prefix is left open.
    EXPECT_EQ(got.error().text().rfind(c.wantPrefix, 0), 0u) << c.name << ": " << got.error().text();
  }
}

TEST(JSONForms, HopAndRouteInDeclaredOrder) {
  mtr::Route r;
  r.Hops = {{1, "11.0.1.1", 0, 0.5, 0.25, 1.0}, {2, "???", 100, nullopt, nullopt, nullopt}, {3, "a<b>&", 2.5, 3.0, 1.0, 5.0}};
  r.Hash = "0123456789abcdef";
  r.Ts = 1700000000.25;
  // The AS path was not set and is written as null rather than an empty list, and without a
  // candidate its key is left out altogether. Whole numbers lose their fraction: 1.0 becomes 1.
  EXPECT_EQ(mtr::ToJSON(r),
            R"({"hops":[{"n":1,"host":"11.0.1.1","loss":0,"avg":0.5,"best":0.25,"worst":1},)"
            R"({"n":2,"host":"???","loss":100,"avg":null,"best":null,"worst":null},)"
            R"({"n":3,"host":"a\u003cb\u003e\u0026","loss":2.5,"avg":3,"best":1,"worst":5}],)"
            R"("asn_path":null,"hash":"0123456789abcdef","ts":1700000000.25})");

  // 4294967295 is the largest value a 32-bit AS number can hold; StoredRouteReading checks that
  // one more is refused on reading.
  r.AsnPath = {100, 4294967295u};
  r.Cand = mtr::Candidate{"fedcba9876543210", 1700000900.5};
  std::string j = mtr::ToJSON(r);
  // The closing braces in the searched text show that the candidate comes last in the object.
  EXPECT_NE(j.find(R"("asn_path":[100,4294967295],"hash":"0123456789abcdef","ts":1700000000.25,)"
                   R"("candidate":{"hash":"fedcba9876543210","ts":1700000900.5}})"),
            std::string::npos)
      << j;

  // What is stored reads back the same, with and without the optional parts.
  for (const auto& route : {r, mtr::Route{}}) {
    // The default route covers the null forms: its empty lists have to survive writing and reading
    // without becoming an error.
    auto parsed = common::json::Parse(mtr::ToJSON(route));
    ASSERT_TRUE(parsed);
    auto back = mtr::ParseRoute(*parsed);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, route);
  }
}

TEST(JSONForms, StoredRouteReading) {
  // The parse result is dereferenced unchecked, so each text given here must be valid JSON. Only
  // the shape of the route is under test.
  auto parse = [](const char* text) { return mtr::ParseRoute(*common::json::Parse(text)); };
  // Covers names in any case, an unknown member and a null candidate, which reads as no candidate.
  // The times missing from the hop become nullopt.
  auto r = parse(R"({"HOPS":[{"N":1,"Host":"11.0.1.1","Loss":1.5}],"Asn_Path":[7],"hash":"h","ts":5,"x":1,"candidate":null})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Hops, (std::vector<Hop>{{1, "11.0.1.1", 1.5, nullopt, nullopt, nullopt}}));
  EXPECT_EQ(r->AsnPath, std::vector<uint32_t>{7});
  EXPECT_FALSE(r->Cand);
  // Reading a stored route is stricter than reading mtr's report: a hop number as text is an error
  // here, while ParseJSON takes "3" as 3. The values -1 and 4294967296 lie just outside the 32-bit
  // range of an AS number.
  for (const char* bad : {R"({"hops":{}})", R"({"hops":[{"n":"1"}]})", R"({"asn_path":[-1]})",
                          R"({"asn_path":[4294967296]})", R"({"hash":5})", R"({"candidate":[]})", "[]"})
    EXPECT_FALSE(parse(bad)) << bad;
}

TEST(Run, ArgumentsAndDeadline) {
  struct Case {
    int family, count;
    const char* proto;
    const char* src;
    int port;
    std::vector<std::string> want;
    int deadline;
  };
  // A count of zero or less becomes 10 and a count above 100 becomes 100. A family other than 6
  // gives -4. A protocol other than tcp and udp gets no flag and loses its port, as icmp with port
  // 443 shows. The target "T" comes last. The deadline is 40 seconds plus 1.5 per round, cut to
  // whole seconds: 5 rounds give 47.5, so 47, and 100 rounds give 190.
  const Case cases[] = {
      {4, 0, "icmp", "", 0, {"-n", "-j", "-c", "10", "-i", "0.5", "-4", "T"}, 55},
      {6, 5, "icmp", "", 0, {"-n", "-j", "-c", "5", "-i", "0.5", "-6", "T"}, 47},
      {4, -3, "tcp", "", 443, {"-n", "-j", "-c", "10", "-i", "0.5", "-4", "-T", "-P", "443", "T"}, 55},
      {4, 1, "icmp", "", 443, {"-n", "-j", "-c", "1", "-i", "0.5", "-4", "T"}, 41},
      {6, 3, "udp", "11.0.1.2", 53, {"-n", "-j", "-c", "3", "-i", "0.5", "-6", "-u", "-P", "53", "-a", "11.0.1.2", "T"}, 44},
      {4, 10, "udp", "", 0, {"-n", "-j", "-c", "10", "-i", "0.5", "-4", "-u", "T"}, 55},
      {5, 10, "sctp", "", 80, {"-n", "-j", "-c", "10", "-i", "0.5", "-4", "T"}, 55},
      {4, 100, "tcp", "11.0.1.2", 0, {"-n", "-j", "-c", "100", "-i", "0.5", "-4", "-T", "-a", "11.0.1.2", "T"}, 190},
      // A count from a hostile center or command: the run stays bounded.
      {4, 101, "icmp", "", 0, {"-n", "-j", "-c", "100", "-i", "0.5", "-4", "T"}, 190},
      {4, 2000000000, "icmp", "", 0, {"-n", "-j", "-c", "100", "-i", "0.5", "-4", "T"}, 190},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mtr::runArgs("T", c.family, c.count, c.proto, c.src, c.port), c.want) << c.proto << " " << c.count;
    // runDeadline gets the raw count and has to apply the same limits as runArgs. If it did not,
    // 101 rounds would give 191 instead of 190.
    EXPECT_EQ(mtr::runDeadline(c.count), std::chrono::seconds(c.deadline)) << c.count;
  }
}

TEST(Run, FlowArguments) {
  struct Case {
    const char* name;
    mtr::Flow flow;
    std::vector<std::string> want;
  };
  // The part shared by all cases for family 4 and three rounds; only what the flow adds differs.
  const std::vector<std::string> head = {"-n", "-j", "-c", "3", "-i", "0.5", "-4"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> a = head;
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  // Members left out of a Flow keep their defaults, so an empty one is an icmp trace. The source
  // port becomes -L only for udp and only when positive; it does not need a destination port. The
  // order is fixed: -P, -L, -a, then the target.
  const Case cases[] = {
      {"icmp by default", {}, with({"T"})},
      {"tcp to a port", {.Proto = "tcp", .Port = 443}, with({"-T", "-P", "443", "T"})},
      {"udp pinned", {.Proto = "udp", .Port = 33434, .SrcPort = 61000}, with({"-u", "-P", "33434", "-L", "61000", "T"})},
      {"udp pinned from a source", {.Proto = "udp", .Src = "11.0.1.2", .Port = 33500, .SrcPort = 64999},
       with({"-u", "-P", "33500", "-L", "64999", "-a", "11.0.1.2", "T"})},
      {"udp source port alone", {.Proto = "udp", .SrcPort = 61000}, with({"-u", "-L", "61000", "T"})},
      // mtr fixes the source port of UDP probes only.
      {"source port ignored over tcp", {.Proto = "tcp", .Port = 443, .SrcPort = 61000}, with({"-T", "-P", "443", "T"})},
      {"source port ignored over icmp", {.SrcPort = 61000}, with({"T"})},
      {"negative source port", {.Proto = "udp", .Port = 53, .SrcPort = -1}, with({"-u", "-P", "53", "T"})},
  };
  for (const auto& c : cases) EXPECT_EQ(mtr::runArgs("T", 4, 3, c.flow), c.want) << c.name;
}

// Shell scripts in a fresh directory that stand in for mtr.
class FakeMtr : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/velto-mtr-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string script(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    // The unnamed stream closes the file at the end of this statement. That has to happen before
    // the script is started, because Linux refuses to execute a file that is still open for
    // writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  static common::Result<std::vector<Hop>> run(const std::string& program, const common::Ctx& ctx = {}) {
    return mtr::runProgram(program, ctx, "11.0.2.2", 4, 3, "tcp", "11.0.1.2", 443);
  }

  std::string dir_;
};

TEST_F(FakeMtr, ErrorRules) {
  // The JSON sits in single quotes for the shell, so a report used here must not contain one.
  // Passing it through '%s' keeps printf from reading the % in names such as "Loss%" as a format.
  std::string reportOut = "printf '%s' '" + report(R"({"count":1,"host":"11.0.1.1"},{"count":2,"host":"11.0.2.2"})") + "'";
  struct Case {
    const char* name;
    std::string body;
    size_t wantHops;    // when no error is expected
    std::string wantErr;  // prefix of the error text
  };
  // Standard output decides before the exit status does. If anything was printed it is decoded,
  // and a good report counts even after exit 1 or a kill, while plain text gives the JSON error
  // even after exit 2. The exit status or signal is reported only when a failed run printed
  // nothing. Success without output is still an error, since empty text is not JSON.
  const Case cases[] = {
      {"report", reportOut, 2, ""},
      {"failed run that printed a report", reportOut + "; exit 1", 2, ""},
      {"killed after printing a report", reportOut + "; kill -9 $$", 2, ""},
      {"failed without output", "echo 'mtr: unable to get raw sockets' >&2; exit 1", 0, "mtr 11.0.2.2: exit status 1"},
      {"killed without output", "kill -9 $$", 0, "mtr 11.0.2.2: signal: killed"},
      {"exit 0 with error text", "echo 'not json'", 0, "mtr json: invalid json: "},
      {"exit 0 without output", "exit 0", 0, "mtr json: invalid json: "},
      {"failed with error text on standard output", "echo 'error'; exit 2", 0, "mtr json: invalid json: "},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto got = run(script("m" + std::to_string(i++), c.body));
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->size(), c.wantHops) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text().rfind(c.wantErr, 0), 0u) << c.name << ": " << got.error().text();
    }
  }

  // A program that cannot be started gives an error with the same target prefix as a failed run.
  auto missing = run(dir_ + "/no-such-mtr");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("mtr 11.0.2.2: ", 0), 0u) << missing.error().text();
}

TEST_F(FakeMtr, PassesItsArgumentsAndTakesStandardOutputOnly) {
  // The script reports its own arguments as the host of a single hop and
  // writes noise to standard error.
  auto prog = script("args", R"(echo noise >&2; printf '{"report":{"hubs":[{"host":"%s"}]}}' "$*")");
  auto got = run(prog);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  // "$*" joins the arguments with single spaces, so this one text checks their values and their
  // order. Had the noise been mixed into the output, the JSON would not have parsed.
  EXPECT_EQ((*got)[0].Host, "-n -j -c 3 -i 0.5 -4 -T -P 443 -a 11.0.1.2 11.0.2.2");
}

TEST_F(FakeMtr, DeadlineAndCancellation) {
  // Prints a report, then hangs: a run that ends by the deadline or by the
  // caller is a timeout even though output was printed.
  auto prog = script("slow", "printf '%s' '" + report(R"({"host":"11.0.1.1"})") + "'; exec sleep 30");
  auto start = std::chrono::steady_clock::now();
  // The 300 ms are far below the 44 seconds that runDeadline gives for three rounds, so it is the
  // caller's limit that ends this run. The script uses exec so that the sleep takes over the
  // shell's process and no child is left holding the output open.
  auto got = run(prog, common::Ctx().WithTimeout(300ms));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "mtr timeout 11.0.2.2");
  // The bound lies below the script's 30 seconds of sleep, so a run that waited for the script to
  // finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  std::stop_source stop;
  // run blocks until the program ends, so the stop has to come from another thread.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  got = run(prog, common::Ctx(stop.get_token()));
  // Joined before the next ASSERT, which may return from the test: destroying a thread that is
  // still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "mtr timeout 11.0.2.2");

  // Already cancelled: nothing runs.
  got = run(prog, common::Ctx(stop.get_token()));
  // A stop request cannot be taken back, so the token was already stopped when this run began. The
  // result is the same timeout text as for a stop in the middle of a run.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "mtr timeout 11.0.2.2");
}

TEST_F(FakeMtr, OptionLikeTargetOrSourceAndBadSourcePortAreRefused) {
  // The script creates this file as soon as it runs. The check at the end thus shows that the
  // arguments were refused before the program was started, not that it failed afterwards.
  auto marker = dir_ + "/ran";
  auto prog = script("m", "touch " + marker + "; echo '{}'");
  // A target or source that begins with a dash could be taken by mtr as an option, and an empty
  // target names no host.
  for (auto [target, src] : {std::pair{"-x", ""}, std::pair{"", ""}, std::pair{"11.0.2.2", "--report"}}) {
    auto got = mtr::runProgram(prog, {}, target, 4, 1, "icmp", src, 0);
    EXPECT_FALSE(got) << target << " " << src;
  }
  // The first value is just past the limit, the second, 1048576, far beyond it. Unlike a negative
  // source port, which runArgs leaves out, these are errors that name the port.
  for (int srcPort : {mtr::kMaxPort + 1, 1 << 20}) {
    auto got = mtr::runProgram(prog, {}, "11.0.2.2", 4, 1, mtr::Flow{.Proto = "udp", .Port = 53, .SrcPort = srcPort});
    ASSERT_FALSE(got) << srcPort;
    EXPECT_EQ(got.error().text(), fmt::format("mtr 11.0.2.2: invalid source port {}", srcPort));
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(FakeMtr, AvailableAndVersionFollowTheSearchPath) {
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  // With only the empty test directory to search, an mtr installed on the host cannot be found.
  // The script below still runs, as its shell is named by an absolute path.
  setenv("PATH", dir_.c_str(), 1);
  EXPECT_FALSE(mtr::Available());
  EXPECT_EQ(mtr::Version(), "");
  // The version is the first line without the spaces around it, and exit status 3 does not discard
  // it.
  script("mtr", "printf '  mtr 9.99  \\nsecond line\\n'; exit 3");
  EXPECT_TRUE(mtr::Available());
  EXPECT_EQ(mtr::Version(), "mtr 9.99");
  // The environment belongs to the whole process, so later tests would otherwise search the
  // deleted directory. The checks above are EXPECTs, which do not return early, so a failed one
  // still leads here.
  setenv("PATH", oldPath.c_str(), 1);
}

TEST(Version, FirstLineOfTheProgram) {
  // This test asks the host's own mtr, which not every machine has; the fake one above covers the
  // parsing without it.
  if (!mtr::Available()) GTEST_SKIP() << "mtr not installed";
  auto v = mtr::Version();
  EXPECT_EQ(v.rfind("mtr ", 0), 0u) << v;
  EXPECT_EQ(v.find('\n'), std::string::npos);
}

}  // namespace
