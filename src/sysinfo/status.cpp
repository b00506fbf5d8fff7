// The status command's facts, read from the home, and their two texts.
#include "sysinfo/status.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/flags.h"
#include "common/gofmt.h"
#include "common/json.h"
#include "config/center.h"
#include "config/local.h"
#include "config/paths.h"
#include "config/state.h"
#include "queue/queue.h"

namespace sysinfo {

namespace {

using common::json::Json;

// Gathers the probe's state from its home and /proc/locks into one StatusFacts, then renders it as
// text or JSON against a time the caller gives. Each reader leaves its fields as they were when
// its source is missing or malformed, so a broken file costs only its own facts. ReadStatus loads
// the center cache before readState, which needs it to label degraded checks. Small files come in
// through readSmall, which cuts them off at kStatusFileMax bytes.
std::optional<std::string> readSmall(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kStatusFileMax, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// A missing file, text that does not parse and JSON that is no object all give nullopt, so callers
// can look up keys without testing the type again.
std::optional<Json> readJSON(const std::string& path) {
  auto text = readSmall(path);
  if (!text) return std::nullopt;
  auto j = common::json::Parse(*text);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// A value of another type counts as absent, so the conversion is never tried on it.
std::optional<double> number(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Absent, wrongly typed and empty values all come back as "", and callers cannot tell them apart.
std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Takes from the analyzers' section only which checks are degraded.
class DegradedKeys final : public config::SectionOwner {
 public:
  std::vector<std::string> keys;
  bool Take(const std::string& key, const Json& value) override {
    if (value.is_object() && text(value, "state") == "degraded") keys.push_back(key);
    return true;
  }
  void Clear() override { keys.clear(); }
  // Nothing is written: only the keys of degraded checks are kept, not the values a section would
  // need.
  void Write(config::SectionWriter&) override {}
};

// The service counts as running when some process holds a lock on the run lock file; the file's
// mere existence proves nothing. The lock is matched by device and inode, because /proc/locks
// lists no paths.
void readService(StatusFacts& f) {
  struct stat st {};
  if (::stat(config::RunLockFile().c_str(), &st) != 0) return;
  // Read line by line, however many locks the host holds.
  std::ifstream locks("/proc/locks");
  if (!locks) return;
  f.pid = LockHolder(locks, major(st.st_dev), minor(st.st_dev), st.st_ino);
  // The service writes its pid into the lock file as it starts.
  if (f.pid) f.startedAt = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

void readState(StatusFacts& f, const std::optional<config::Center>& cfg) {
  config::State state(config::StateFile());
  DegradedKeys degraded;
  // The section's owner is registered before Read, and its keys are used only after it.
  state.Own("check_state", degraded);
  state.Read();
  // Each value is taken only when its type fits; otherwise the field keeps its default.
  if (auto v = state.Get("misc", "center"); v && v->is_string()) f.center = v->get<std::string>();
  if (auto v = state.Get("misc", "center_answered"); v && v->is_number()) f.answeredAt = v->get<double>();
  if (auto v = state.Get("misc", "status"); v && v->is_string()) f.centerStatus = v->get<std::string>();
  if (auto v = state.Get("misc", "removed"); v && v->is_boolean()) f.removed = v->get<bool>();
  if (auto v = state.Get("misc", "auth_fails"); v && v->is_number_integer()) f.authFails = v->get<int64_t>();
  if (auto v = state.Get("misc", "heartbeat_answered"); v && v->is_number()) f.heartbeatAnsweredAt = v->get<double>();
  if (auto v = state.Get("misc", "self_degraded"); v && v->is_boolean()) f.selfDegraded = v->get<bool>();
  // Without a center configuration there are no labels to look up, and the raw key is shown
  // instead.
  for (const auto& key : degraded.keys) f.degraded.push_back(cfg ? cfg->CheckLabel(key) : key);
}

void readQueue(StatusFacts& f) {
  for (std::string_view stream : {queue::kMetrics, queue::kEvents}) {
    std::string dir = config::QueueDir() + "/" + std::string(stream);
    std::vector<std::string> names;
    // A stream whose directory cannot be opened yields no names and is passed over below.
    if (DIR* d = ::opendir(dir.c_str())) {
      while (auto* e = ::readdir(d))
        if (std::string_view(e->d_name).ends_with(".jsonl")) names.emplace_back(e->d_name);
      ::closedir(d);
    }
    // readdir promises no order, while the search for the oldest row relies on the lowest name
    // being first.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      // One read of the segment: its size, and the rows its lines carry.
      auto seg = queue::scan(dir + "/" + name, [stream](std::string_view body) { return QueuedRows(stream, body); });
      f.queueBytes += seg.size;
      f.queueRows += seg.rows;
    }
    if (names.empty()) continue;
    // The oldest row is the first of the stream's first segment.
    if (auto first = readSmall(dir + "/" + names.front())) {
      // Without a newline, find gives npos and substr takes the whole text. A first line longer
      // than readSmall's limit arrives cut, and when it does not parse it leaves queueOldest
      // alone.
      auto line = std::string_view(*first).substr(0, first->find('\n'));
      // The smaller ts of the two streams stays: 1000 from one and 900 from the other leave 900.
      if (auto row = common::json::Parse(line); row && row->is_object())
        if (auto ts = number(*row, "ts"); ts && (!f.queueOldest || *ts < *f.queueOldest)) f.queueOldest = ts;
    }
  }
}

void readUpdate(StatusFacts& f) {
  auto last = readJSON(config::LastUpdate());
  auto failed = readJSON(config::UpdateFailed());
  // A missing file ranks as -1 and a file without a ts as 0, so a record that exists beats one
  // that does not.
  double lastAt = last ? number(*last, "ts").value_or(0) : -1;
  double failedAt = failed ? number(*failed, "ts").value_or(0) : -1;
  // The later record is shown, and a tie goes to the success: 500 against a failure at 700 shows
  // the failure, 700 against 700 the success.
  if (last && lastAt >= failedAt)
    f.update = StatusFacts::Update{true, text(*last, "from"), text(*last, "to"), "", lastAt};
  else if (failed)
    f.update = StatusFacts::Update{false, "", text(*failed, "version"), text(*failed, "error"), failedAt};
}

}  // namespace

// A line outside the metrics stream is one row. A metrics line carries a batch, and its rows are
// the lengths of the two lists together: 3 pings and 2 checks make 5. A metrics body that does not
// parse or has no batch object counts 0.
int64_t QueuedRows(std::string_view stream, std::string_view body) {
  if (stream != queue::kMetrics) return 1;
  auto queued = common::json::Parse(body);
  if (!queued || !queued->is_object()) return 0;
  const Json* batch = common::json::Member(*queued, "batch");
  if (!batch || !batch->is_object()) return 0;
  int64_t n = 0;
  for (const char* kind : {"ping", "check"})
    if (const Json* list = common::json::Member(*batch, kind); list && list->is_array())
      n += static_cast<int64_t>(list->size());
  return n;
}

StatusFacts ReadStatus(std::string_view version, bool testKey) {
  StatusFacts f;
  f.version = std::string(version);
  f.testKey = testKey;
  auto local = config::LoadPartialLocal().asFarAsRead;
  f.centers = local.Centers;
  f.firewallManaged = local.FirewallManaged;
  readService(f);
  if (auto hb = readSmall(config::HeartbeatFile())) {
    int64_t secs = 0;
    // The file holds whole Unix seconds as text; anything else leaves heartbeatAt unset, which the
    // text shows as "none yet".
    if (common::Atoi(common::TrimSpace(*hb), &secs)) f.heartbeatAt = static_cast<double>(secs);
  }
  auto cfg = config::LoadCenterCache();
  // Without a cached configuration, configured stays false and checksLine says so rather than
  // showing zero counts.
  if (cfg) {
    f.configured = true;
    using config::CheckType;
    for (const auto& c : cfg->Checks) {
      if (c.Is(CheckType::Ping)) f.pingTargets++;
      if (c.Is(CheckType::TCP) || c.Is(CheckType::HTTP) || c.Is(CheckType::SSL) || c.Is(CheckType::DNS))
        f.serviceChecks++;
    }
  }
  readState(f, cfg);
  readQueue(f);
  readUpdate(f);
  return f;
}

namespace {

// The order of the tests decides what is told: removal hides refused tokens, and refused tokens
// hide when the center last answered.
std::string centerLine(const StatusFacts& f, double now) {
  std::string center = f.center;
  // The center from the state file comes first; only when it is empty does the first non-empty
  // configured address stand in.
  for (size_t i = 0; center.empty() && i < f.centers.size(); ++i) center = f.centers[i];
  if (center.empty()) center = "none configured";
  if (f.removed) return center + ": removed — the center refused the token three times (install again to enroll)";
  if (f.authFails > 0)
    return fmt::format("{}: token refused ({}/3) — check the token in {}, or enroll again", center, f.authFails,
                       config::SecretsEnv());
  if (!f.answeredAt) return center + " has not answered yet";
  std::string line = fmt::format("{} answered {} ago", center, Age(now - *f.answeredAt));
  if (!f.centerStatus.empty()) line += fmt::format(", status {}", common::Q(f.centerStatus));
  return line;
}

std::string checksLine(const StatusFacts& f) {
  if (!f.configured) return "no configuration from a center yet";
  std::string degraded = f.selfDegraded ? "the probe itself (self-test)" : "";
  // A comma goes in only when something is already listed, so the self-test entry, when present,
  // leads and the labels follow it.
  for (const auto& label : f.degraded) degraded += (degraded.empty() ? "" : ", ") + common::Quote(label);
  // A stopped service judges nothing now: what it judged last stays known.
  return fmt::format("{} ping target{}, {} service check{}; degraded{}: {}", f.pingTargets,
                     f.pingTargets == 1 ? "" : "s", f.serviceChecks, f.serviceChecks == 1 ? "" : "s",
                     f.pid ? "" : " at the last run", degraded.empty() ? "none" : degraded);
}

std::string queueLine(const StatusFacts& f, double now) {
  // Rows decide, not bytes: segments that hold data but no countable rows still show as empty.
  if (f.queueRows == 0) return "empty";
  // Megabytes are decimal here: 2500000 bytes show as 2.5 MB.
  std::string line = fmt::format("{} row{} ({:.1f} MB)", f.queueRows, f.queueRows == 1 ? "" : "s", f.queueBytes / 1e6);
  if (f.queueOldest) line += fmt::format(", oldest {} ago", Age(now - *f.queueOldest));
  return line;
}

std::string updateLine(const StatusFacts& f, double now) {
  if (!f.update) return "none recorded";
  const auto& u = *f.update;
  if (u.ok) return fmt::format("{} → {} installed {} ago", u.from, u.to, Age(now - u.at));
  return fmt::format("{} failed {} ago: {}", u.to, Age(now - u.at), common::Q(u.error));
}

}  // namespace

// A pid without a start time falls back to now and so shows "up 0 s". The lines are collected
// first and laid out together at the end.
std::string StatusText(const StatusFacts& f, double now) {
  std::string service = f.pid ? fmt::format("running (pid {}, up {}), version {}", *f.pid,
                                            Age(now - f.startedAt.value_or(now)), f.version)
                              : fmt::format("not running, version {}", f.version);
  std::vector<std::pair<std::string_view, std::string>> lines = {{"service", service}};
  // The empty label leaves its column blank, so the notice lines up under the service text.
  if (f.testKey) lines.emplace_back("", "built with the test release key: not for deployment");
  lines.emplace_back("center", centerLine(f, now));
  // The center's answer and the local liveness file tell different things:
  // a probe cut off from its center still writes the file.
  lines.emplace_back("heartbeat", fmt::format("answered by the center {}; liveness file {}",
                                              f.heartbeatAnsweredAt ? Age(now - *f.heartbeatAnsweredAt) + " ago" : "never",
                                              f.heartbeatAt ? Age(now - *f.heartbeatAt) + " ago" : "none yet"));
  lines.emplace_back("checks", checksLine(f));
  lines.emplace_back("queue", queueLine(f, now));
  lines.emplace_back("update", updateLine(f, now));
  lines.emplace_back("firewall", f.firewallManaged ? "managed (the probe owns /etc/nftables.conf)"
                                                   : "not managed (firewall_managed: false)");
  std::string out;
  // Labels are padded to 11 columns; "heartbeat", the longest with 9 letters, keeps two spaces. A
  // longer label than 11 would push its value out of line.
  for (const auto& [label, value] : lines) out += fmt::format("{:<11}{}\n", label, value);
  return out;
}

std::string StatusJSON(const StatusFacts& f, double now) {
  // Ages in seconds, to the millisecond.
  auto ms = [](double s) { return std::round(s * 1000) / 1000; };
  // A time that was never recorded stays without a value instead of becoming an age of 0. Unlike
  // Age, this does not clamp, so a time later than now gives a negative number. With now 100 and a
  // time of 97.6544 the result is 2.346.
  auto ago = [&](std::optional<double> t) { return t ? std::optional<double>(ms(now - *t)) : std::nullopt; };
  std::string out;
  common::json::Writer w(&out, 2);
  // Keys are written in alphabetical order within each object, and a new field has to be put in
  // its place by hand.
  w.BeginObject();
  w.Key("center").BeginObject();
  w.Field("answered_s_ago", ago(f.answeredAt)).Field("configured", f.centers).Field("removed", f.removed);
  w.Field("status", f.centerStatus).Field("token_refused", f.authFails).Field("url", f.center).EndObject();
  w.Key("checks").BeginObject();
  w.Field("configured", f.configured).Field("degraded", f.degraded).Field("ping_targets", f.pingTargets);
  w.Field("self_degraded", f.selfDegraded).Field("service_checks", f.serviceChecks).EndObject();
  w.Field("firewall_managed", f.firewallManaged).Field("heartbeat_answered_s_ago", ago(f.heartbeatAnsweredAt));
  w.Field("heartbeat_s_ago", ago(f.heartbeatAt));
  w.Key("queue").BeginObject();
  w.Field("bytes", f.queueBytes).Field("oldest_s_ago", ago(f.queueOldest)).Field("rows", f.queueRows).EndObject();
  w.Key("service").BeginObject();
  w.Field("pid", f.pid).Field("running", f.pid.has_value()).Field("test_release_key", f.testKey);
  // The uptime depends on the pid, not just on a start time, so a stopped service never reports
  // one.
  w.Field("uptime_s", f.pid ? ago(f.startedAt) : std::nullopt).Field("version", f.version).EndObject();
  w.Key("update");
  // The key is written before this choice, so both branches must supply a value: an object, or
  // null when no update is recorded.
  if (f.update) {
    const auto& u = *f.update;
    w.BeginObject().Field("at_s_ago", ms(now - u.at)).Field("error", u.error).Field("from", u.from);
    w.Field("ok", u.ok).Field("to", u.to).EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
  return out;
}

namespace {
// The pid of a line of /proc/locks that is a held flock of the file `want`
// ("<major>:<minor>:<inode>").
std::optional<int64_t> lockLine(std::string_view line, std::string_view want) {
  std::vector<std::string_view> fields;
  // Splits at spaces and drops the empty pieces that runs of spaces leave: in "a  b" the second
  // space gives end == at and adds nothing, so the field numbers below hold however the columns
  // are padded.
  for (size_t at = 0; at < line.size();) {
    auto end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  // "1: FLOCK  ADVISORY  WRITE <pid> <maj>:<min>:<inode> 0 EOF"; a waiter's
  // line has "->" after the number and holds nothing.
  if (fields.size() < 6 || fields[1] != "FLOCK" || fields[5] != want) return std::nullopt;
  int64_t pid = 0;
  // A pid of 0 or less names no process to report, so LockHolder goes on to the next line.
  if (common::Atoi(fields[4], &pid) && pid > 0) return pid;
  return std::nullopt;
}
}  // namespace

std::optional<int64_t> LockHolder(std::istream& procLocks, unsigned major, unsigned minor, uint64_t inode) {
  // The kernel prints the device numbers in hex with at least two digits and the inode in decimal:
  // major 253, minor 0, inode 1234 becomes "fd:00:1234".
  const std::string want = fmt::format("{:02x}:{:02x}:{}", major, minor, inode);
  std::string line;
  while (std::getline(procLocks, line))
    if (auto pid = lockLine(line, want)) return pid;
  return std::nullopt;
}

std::optional<int64_t> LockHolder(std::string_view procLocks, unsigned major, unsigned minor, uint64_t inode) {
  // The text is wrapped in a stream so that both overloads share one parser.
  std::istringstream in{std::string(procLocks)};
  return LockHolder(in, major, minor, inode);
}

std::string Age(double seconds) {
  // Rounding comes before the unit is chosen, so 59.6 becomes 60 and shows as "1 min". A time
  // ahead of now, as after a clock change, shows as 0 s.
  int64_t s = std::max<int64_t>(0, std::llround(seconds));
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min", s / 60);
  // The remainder is taken before the division: 3900 gives 300 / 60, so "1 h 5 min", while 7200
  // leaves no minutes and shows "2 h".
  if (s < 86400) return s % 3600 / 60 ? fmt::format("{} h {} min", s / 3600, s % 3600 / 60) : fmt::format("{} h", s / 3600);
  // From a day on, minutes are dropped: 93600 shows "1 d 2 h", and 86400 plus 59 minutes just "1
  // d".
  return s % 86400 / 3600 ? fmt::format("{} d {} h", s / 86400, s % 86400 / 3600) : fmt::format("{} d", s / 86400);
}

}  // namespace sysinfo
