// Path traces: running mtr, reading its JSON report, AS paths and routes.
#include "mtr/mtr.h"
#include "mtr/mtr_internal.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/gofmt.h"
#include "common/process.h"

namespace mtr {
namespace {

using common::json::Json;

constexpr std::chrono::seconds kVersionLimit{10};
// mtr's report for 30 hops is a few kilobytes; anything near this is broken.
constexpr size_t kMaxReport = 4 << 20;

// A decimal floating-point number: sign, digits with an optional fraction,
// optional exponent. No hexadecimal, no "inf" or "nan".
bool decimalText(std::string_view s) {
  // One cursor, i, is shared with the digits lambda, which moves it past a run of digits and
  // returns how many it passed. For "-1.5e3" the steps consume "-", "1", ".5" and "e3", and i ends
  // at 6, the size of the text.
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits on both sides of the point are added up, so "5." and ".5" pass while "." and "-" leave
  // mant at 0 and fail.
  size_t mant = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mant += digits();
  }
  if (mant == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused.
    if (digits() == 0) return false;
  }
  // Anything left over, such as the "%" in "10%", makes the whole text invalid.
  return i == s.size();
}

// A member as a number: a JSON number, or a string holding decimal text
// between optional blanks. Values beyond the range of a double are unusable.
std::optional<double> number(const Json* v) {
  if (v == nullptr) return std::nullopt;
  double d = 0;
  if (v->is_number()) {
    d = v->get<double>();
  } else if (v->is_string()) {
    std::string_view s = common::TrimSpace(v->get_ref<const std::string&>());
    if (!decimalText(s)) return std::nullopt;
    // std::from_chars accepts a leading minus but no plus. front() may be called here because
    // decimalText has already refused empty text.
    if (s.front() == '+') s.remove_prefix(1);
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    // The error code covers out-of-range text such as "1e999"; the pointer check requires that the
    // whole text was consumed.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Never fails: whatever the hub lacks or holds in an unusable form keeps a default. A hub that is
// no object yields a hop with only its position and the kNoReply host, so later hops keep their
// places.
Hop hopOf(const Json& hub, int pos) {
  Hop h;
  h.N = pos;
  h.Host = std::string(kNoReply);
  if (!hub.is_object()) return h;
  if (const Json* host = common::json::Member(hub, "host"); host && host->is_string() && !host->get_ref<const std::string&>().empty())
    h.Host = host->get<std::string>();
  // Truncated toward zero; a count outside the range of int is unusable.
  if (auto n = number(common::json::Member(hub, "count"));
      n && *n > static_cast<double>(std::numeric_limits<int>::min()) - 1 &&
      *n < static_cast<double>(std::numeric_limits<int>::max()) + 1)
    h.N = static_cast<int>(*n);
  // A missing loss becomes 0, but missing times stay empty, so that "not measured" differs from a
  // time of 0.
  h.Loss = number(common::json::Member(hub, "Loss%")).value_or(0);
  h.Avg = number(common::json::Member(hub, "Avg"));
  h.Best = number(common::json::Member(hub, "Best"));
  h.Worst = number(common::json::Member(hub, "Wrst"));
  return h;
}

// Returns the first 8 bytes of the SHA-1 digest as 16 lower-case hex digits, or an empty string
// when the digest cannot be computed. The value ends up in stored routes, where DecideRoute
// compares it, so another length or algorithm would make stored hashes stop matching.
std::string sha1Hex16(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr) != 1 || len < 8) return "";
  std::string out;
  for (unsigned i = 0; i < 8; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", md[i]);
  return out;
}

}  // namespace

// The key names here must stay in step with those ParseRoute reads back.
void WriteJSON(common::json::Writer& w, const Hop& h) {
  w.BeginObject()
      .Field("n", h.N)
      .Field("host", h.Host)
      .Field("loss", h.Loss)
      .Field("avg", h.Avg)
      .Field("best", h.Best)
      .Field("worst", h.Worst)
      .EndObject();
}

void WriteJSON(common::json::Writer& w, const Route& r) {
  w.BeginObject().Key("hops").BeginArray();
  for (const auto& h : r.Hops) WriteJSON(w, h);
  w.EndArray().Key("asn_path");
  // An empty AS path is written as null, not as an empty list.
  if (r.AsnPath.empty()) {
    w.Null();
  } else {
    w.Value(r.AsnPath);
  }
  w.Field("hash", r.Hash).Field("ts", r.Ts);
  // The key is left out altogether when there is no candidate; ParseRoute takes a missing or null
  // one as none.
  if (r.Cand) w.Key("candidate").BeginObject().Field("hash", r.Cand->Hash).Field("ts", r.Cand->Ts).EndObject();
  w.EndObject();
}

std::string ToJSON(const Route& r) {
  std::string s;
  common::json::Writer w(&s);
  WriteJSON(w, r);
  return s;
}

common::Result<Route> ParseRoute(const Json& j) {
  Route r;
  common::json::ObjectReader rd(j, "route");
  rd.List("hops", r.Hops, [](common::json::ObjectReader& hr, Hop& h) {
    // NaN marks a value the reader did not set. JSON has no NaN literal, so a value that is still
    // NaN afterwards leaves the hop's optional empty rather than 0.
    double avg = NAN, best = NAN, worst = NAN;
    hr.Int("n", h.N).String("host", h.Host).Double("loss", h.Loss);
    hr.Double("avg", avg).Double("best", best).Double("worst", worst);
    if (!std::isnan(avg)) h.Avg = avg;
    if (!std::isnan(best)) h.Best = best;
    if (!std::isnan(worst)) h.Worst = worst;
  });
  std::vector<int64_t> path;
  rd.Ints("asn_path", path).String("hash", r.Hash).Double("ts", r.Ts);
  // Checked before narrowing: 4294967296 would otherwise wrap to AS 0, and -1 to 4294967295.
  for (int64_t a : path) {
    if (a < 0 || a > std::numeric_limits<uint32_t>::max()) return common::Fail("route: asn {} out of range", a);
    r.AsnPath.push_back(static_cast<uint32_t>(a));
  }
  if (const Json* c = common::json::Member(j, "candidate"); c && !c->is_null()) {
    Candidate cand;
    rd.Object("candidate", cand, [](common::json::ObjectReader& cr, Candidate& out) {
      cr.String("hash", out.Hash).Double("ts", out.Ts);
    });
    r.Cand = std::move(cand);
  }
  // The reader gathers field errors while the calls above run on, so its status has to be asked
  // before r is handed out.
  if (!rd.ok()) return common::Fail(rd.status().error());
  return r;
}

bool Available() { return common::LookPath("mtr").has_value(); }

std::string Version(const common::Ctx& ctx) {
  common::ProcessOptions opt;
  opt.timeout = kVersionLimit;
  opt.max_output = 64 << 10;
  auto r = common::RunProcess(ctx, {"mtr", "--version"}, opt);
  if (!r) return "";
  std::string_view out = r->output;
  // Only the first output line is kept. Without a newline find returns npos, and substr then takes
  // the whole text.
  return std::string(common::TrimSpace(out.substr(0, out.find('\n'))));
}

// Builds the arguments without the program name, which runProgram puts in front. Family 4, count
// 0, TCP and port 443 give "-n -j -c 10 -i 0.5 -4 -T -P 443 <target>". Any family other than 6
// means IPv4.
std::vector<std::string> runArgs(std::string_view target, int family, int count, const Flow& flow) {
  if (count < 1) count = 10;
  count = std::min(count, kMaxCount);
  std::vector<std::string> a = {"-n", "-j", "-c", std::to_string(count), "-i", "0.5", family == 6 ? "-6" : "-4"};
  // With any other protocol text neither flag is added, so mtr uses its default ICMP probes and
  // both ports are ignored.
  bool tcp = flow.Proto == "tcp", udp = flow.Proto == "udp";
  if (tcp) a.emplace_back("-T");
  if (udp) a.emplace_back("-u");
  if (flow.Port > 0 && (tcp || udp)) {
    a.emplace_back("-P");
    a.push_back(std::to_string(flow.Port));
  }
  // The source port is passed for UDP only; for TCP it is dropped silently.
  if (flow.SrcPort > 0 && udp) {
    a.emplace_back("-L");
    a.push_back(std::to_string(flow.SrcPort));
  }
  if (!flow.Src.empty()) {
    a.emplace_back("-a");
    a.push_back(flow.Src);
  }
  a.emplace_back(target);
  return a;
}

std::vector<std::string> runArgs(std::string_view target, int family, int count, std::string_view proto,
                                 std::string_view src, int port) {
  return runArgs(target, family, count, Flow{.Proto = std::string(proto), .Src = std::string(src), .Port = port});
}

// The count is defaulted and capped exactly as in runArgs; the two must change together or the
// deadline no longer fits the run. Ten rounds give 10 * 1.5 + 40 = 55 seconds; a fraction is cut
// off, so 5 rounds give 47.
std::chrono::seconds runDeadline(int count) {
  if (count < 1) count = 10;
  count = std::min(count, kMaxCount);
  return std::chrono::seconds(static_cast<int64_t>(count * 1.5 + 40));
}

// Both Run overloads end here with "mtr" as the program. The inputs are checked before the command
// line is built, and the output goes through ParseJSON.
common::Result<std::vector<Hop>> runProgram(const std::string& program, const common::Ctx& ctx,
                                            std::string_view target, int family, int count, const Flow& flow) {
  // Both end up on mtr's command line: a leading '-' would make them options.
  if (target.empty() || target.front() == '-') return common::Fail("mtr {}: invalid target", target);
  if (!flow.Src.empty() && flow.Src.front() == '-') return common::Fail("mtr {}: invalid source {}", target, flow.Src);
  // Only the upper bound needs a check, since runArgs leaves out a source port of 0 or less.
  if (flow.SrcPort > kMaxPort) return common::Fail("mtr {}: invalid source port {}", target, flow.SrcPort);

  std::vector<std::string> argv = runArgs(target, family, count, flow);
  argv.insert(argv.begin(), program);
  // The derived context carries the run's own deadline on top of the caller's context, and its
  // Done() is what turns a failure into the timeout message below.
  common::Ctx runCtx = ctx.WithTimeout(runDeadline(count));
  common::ProcessOptions opt;
  opt.max_output = kMaxReport;
  auto r = common::RunProcess(runCtx, argv, opt);
  if (!r) {
    if (runCtx.Done()) return common::Fail("mtr timeout {}", target);
    return common::Fail(r.error().Wrap(fmt::format("mtr {}", target)));
  }
  if (!r->Success()) {
    // Tested before the output is looked at: a run that was cut short counts as a timeout even if
    // it had printed something.
    if (r->timed_out || r->cancelled || runCtx.Done()) return common::Fail("mtr timeout {}", target);
    // A failed run that printed a report still tells the path.
    if (r->output.empty()) return common::Fail(common::Error(r->Describe()).Wrap(fmt::format("mtr {}", target)));
  }
  return ParseJSON(r->output);
}

common::Result<std::vector<Hop>> runProgram(const std::string& program, const common::Ctx& ctx,
                                            std::string_view target, int family, int count, std::string_view proto,
                                            std::string_view src, int port) {
  return runProgram(program, ctx, target, family, count,
                    Flow{.Proto = std::string(proto), .Src = std::string(src), .Port = port});
}

common::Result<std::vector<Hop>> Run(const common::Ctx& ctx, std::string_view target, int family, int count,
                                     std::string_view proto, std::string_view src, int port) {
  return runProgram("mtr", ctx, target, family, count, proto, src, port);
}

common::Result<std::vector<Hop>> Run(const common::Ctx& ctx, std::string_view target, int family, int count,
                                     const Flow& flow) {
  return runProgram("mtr", ctx, target, family, count, flow);
}

// A missing or null "report" or "hubs" is an empty trace, not an error; a value of the wrong type
// is an error. A null hub still becomes a hop without reply, so hubs of [null, {...}] give two
// hops.
common::Result<std::vector<Hop>> ParseJSON(std::string_view output) {
  auto doc = common::json::Parse(output);
  if (!doc) return common::Fail(doc.error().Wrap("mtr json"));
  if (!doc->is_object()) return common::Fail("mtr json: not an object");
  std::vector<Hop> hops;
  const Json* report = common::json::Member(*doc, "report");
  if (report == nullptr || report->is_null()) return hops;
  if (!report->is_object()) return common::Fail("mtr json: report is not an object");
  const Json* hubs = common::json::Member(*report, "hubs");
  if (hubs == nullptr || hubs->is_null()) return hops;
  if (!hubs->is_array()) return common::Fail("mtr json: hubs is not a list");
  hops.reserve(hubs->size());
  int pos = 0;
  for (const Json& hub : *hubs) {
    // Raised before use, so positions and the number in the error message count from 1.
    ++pos;
    if (!hub.is_object() && !hub.is_null()) return common::Fail("mtr json: hub {} is not an object", pos);
    hops.push_back(hopOf(hub, pos));
  }
  return hops;
}

std::vector<uint32_t> AsnPath(const std::vector<Hop>& hops) { return AsnPath(Table(), hops); }

// Lists the AS numbers in hop order, skipping silent hops and addresses without a known AS, and
// merging neighbours that are equal. Lookups of 100, 0, 100, 200, 100 give 100, 200, 100: the
// unknown hop does not split the first run, but a later return to 100 is kept.
std::vector<uint32_t> AsnPath(const AsnDB& db, const std::vector<Hop>& hops) {
  std::vector<uint32_t> path;
  for (const auto& h : hops) {
    if (h.Host == kNoReply) continue;
    uint32_t asn = db.Lookup(h.Host);
    if (asn == 0 || (!path.empty() && path.back() == asn)) continue;
    path.push_back(asn);
  }
  return path;
}

// Silent hops are dropped, so the result may be shorter than the trace and its indexes are not hop
// positions.
std::vector<std::string> ipsOf(const std::vector<Hop>& hops) {
  std::vector<std::string> ips;
  for (const auto& h : hops)
    if (h.Host != kNoReply) ips.push_back(h.Host);
  return ips;
}

// The text that gets hashed, in one of two forms whose prefixes keep them apart. Seven hops
// through 100 and 200 give "asn:100,200|len:7", where silent hops count towards the length.
// Without a loaded table or a path it is the list of answering addresses, where silent hops leave
// no trace.
std::string signatureText(const AsnDB& db, const std::vector<Hop>& hops, const std::vector<uint32_t>& asnPath) {
  if (db.IsLoaded() && !asnPath.empty())
    return fmt::format("asn:{}|len:{}", fmt::join(asnPath, ","), hops.size());
  return fmt::format("ip:{}", fmt::join(ipsOf(hops), ","));
}

std::pair<std::vector<uint32_t>, std::string> Signature(const std::vector<Hop>& hops) {
  return Signature(Table(), hops);
}

std::pair<std::vector<uint32_t>, std::string> Signature(const AsnDB& db, const std::vector<Hop>& hops) {
  auto path = AsnPath(db, hops);
  // The hash is computed before path is moved into the result; the reverse order would hash an
  // empty path.
  std::string hash = sha1Hex16(signatureText(db, hops, path));
  return {std::move(path), std::move(hash)};
}

bool Changed(const std::optional<Route>& old, const std::vector<Hop>& hops, const std::vector<uint32_t>& asnPath) {
  return Changed(Table(), old, hops, asnPath);
}

// Compares from strong to weak evidence: AS paths when both sides have one, then addresses when
// there is no table or no new path, and last a clear difference in length together with a
// different tail. Without an old route nothing counts as changed.
bool Changed(const AsnDB& db, const std::optional<Route>& old, const std::vector<Hop>& hops,
             const std::vector<uint32_t>& asnPath) {
  if (!old) return false;
  bool loaded = db.IsLoaded();
  if (loaded && !old->AsnPath.empty() && !asnPath.empty() && old->AsnPath != asnPath) return true;
  auto oldIPs = ipsOf(old->Hops), newIPs = ipsOf(hops);
  if ((!loaded || asnPath.empty()) && oldIPs != newIPs) return true;
  // The sizes are unsigned, so the smaller is taken from the larger to avoid wrapping.
  auto diff = old->Hops.size() > hops.size() ? old->Hops.size() - hops.size() : hops.size() - old->Hops.size();
  if (diff < 2) return false;
  // The tail is a third of the new trace, at least one address. Old 12 hops and new 9 differ by 3,
  // so the last 3 answering addresses are compared; a detour that ends in the same 3 is not a
  // change.
  size_t n = std::max<size_t>(1, hops.size() / 3);
  return lastN(oldIPs, n) != lastN(newIPs, n);
}

std::string PathText(const std::vector<uint32_t>& path) {
  if (path.empty()) return "ip-path";
  std::string s;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(path[i]);
  }
  return s;
}

// A new route must be seen twice in a row before it replaces the stored one. With A stored, a
// changed B gives A with B as candidate and false; B again gives B and true. A trace of A in
// between clears the candidate, and a changed C takes its place.
RouteStep DecideRoute(const std::optional<Route>& stored, const Route& fresh, bool changed) {
  if (!stored) return {fresh, false};
  if (stored->Hash == fresh.Hash) {
    Route r = *stored;
    // The same route only gets the newer timestamp; the stored hops and AS path are kept.
    r.Ts = fresh.Ts;
    r.Cand.reset();
    return {r, false};
  }
  // The hash differs but Changed saw no real change: no route is returned, and a candidate already
  // stored is left as it was.
  if (!changed) return {std::nullopt, false};
  if (stored->Cand && stored->Cand->Hash == fresh.Hash) return {fresh, true};
  Route r = *stored;
  r.Cand = Candidate{fresh.Hash, fresh.Ts};
  return {r, false};
}

}  // namespace mtr
