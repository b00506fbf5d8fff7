// Enrollment: the operator's details (flags or terminal), the new token, and
// the request to the centers; the check of an existing token.
#include <fcntl.h>
#include <unistd.h>


#include <re2/re2.h>

#include "common/gofmt.h"
#include "common/process.h"
#include "config/paths.h"
#include "install/install.h"
#include "install/say.h"

namespace install {
namespace {

using common::Fail;
using Writer = common::json::Writer;

// Most answers asked for one field before giving up.
inline constexpr int kFieldTries = 5;
// Time limit of one enrollment attempt and of a token check.
inline constexpr std::chrono::seconds kExchangeLimit{40};
// Terminal::ReadLine keeps at most this many characters of a line; it is also the size of the
// terminal's stdio buffer.
inline constexpr size_t kMaxLine = 4096;

// Only the prompt is used: askIdentity passes it to ask rather than askField, so no pattern is
// applied and an empty answer is accepted.
const Field kOrgField{"Organization key (Enter to skip)", "", "", Field::Norm::None};

// Only ASCII letters change, whatever the locale; other bytes pass through as they are.
std::string normalised(std::string v, Field::Norm n) {
  for (auto& c : v) {
    if (n == Field::Norm::Lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (n == Field::Norm::Upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return v;
}

// A pattern that does not compile matches nothing, and RE2 is told not to log it. PartialMatch
// accepts a match anywhere in the value, so a field's pattern must carry its own ^ and $ to cover
// the whole of it.
bool matches(const Field& f, const std::string& v) {
  static const RE2::Options opts = [] {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
  }();
  RE2 re(f.pattern, opts);
  return re.ok() && RE2::PartialMatch(v, re);
}

common::Ctx limited(std::chrono::seconds limit) { return common::Ctx().WithTimeout(limit); }

// One pass over the centers in order: the first success, the first HTTP
// refusal, or the last failure without an answer.
common::Result<api::EnrollResp> enrollOnce(const std::vector<std::string>& centers, const std::string& body) {
  // One deadline covers the whole pass: time spent waiting for the first center is no longer
  // available to the next ones.
  auto ctx = limited(kExchangeLimit);
  common::Error last;
  for (const auto& c : centers) {
    auto r = api::Enroll(ctx, c, api::JSONBody::Raw(body));
    if (r) return r;
    last = r.error();
    // A non-zero status means a center answered and refused, so the others are not asked. Status 0
    // means no HTTP answer, and the next center gets its turn.
    if (last.HttpStatus() != 0) break;
  }
  return Fail(last);
}

// Steps 1-4: the details from the flags, the rest asked on the terminal.
common::Result<Identity> askIdentity(Terminal* tty, const Options& opts, const config::Local& local) {
  auto cached = config::LoadCenterCache();
  std::string nameDflt = cached && !cached->Name.empty() ? cached->Name : DefaultName(netinfo::Hostname());
  std::string countryDflt = cached ? cached->Country : "", cityDflt = cached ? cached->City : "";
  if (tty && (opts.Name.empty() || opts.Country.empty() || opts.City.empty() || opts.Email.empty()))
    tty->Write(fmt::format("\nRegistering this probe with {}\n", centersOf(local).front()));
  Identity id;
  // The members are references, so what they point at must outlive the loop; that is why the
  // e-mail's missing default is a named static string and not a temporary.
  struct Step {
    const Field& f;
    const std::string& value;
    const std::string& dflt;
    std::string* out;
  };
  static const std::string none;
  for (const Step& s : {Step{kNameField, opts.Name, nameDflt, &id.name},
                        Step{kCountryField, opts.Country, countryDflt, &id.country},
                        Step{kCityField, opts.City, cityDflt, &id.city}, Step{kEmailField, opts.Email, none, &id.email}}) {
    auto v = askField(tty, s.f, s.value, s.dflt);
    if (!v) return Fail(v.error());
    *s.out = std::move(*v);
  }
  // The organization key is optional: without a flag and without a terminal it stays empty, and
  // hostBody then leaves the key out of the request.
  id.org = opts.Org;
  if (id.org.empty() && tty) id.org = ask(*tty, kOrgField.prompt, "");
  return id;
}

}  // namespace

// askField normalises before it matches, so a typed "Kyiv-1" becomes "kyiv-1" and passes although
// the pattern has no capitals.
const Field kNameField{"Probe name", "^[a-z0-9-]{1,7}$", "1-7 chars: a-z, 0-9, -", Field::Norm::Lower};
const Field kCountryField{"Country (ISO-2, e.g. UA)", "^[A-Za-z]{2}$", "two letters", Field::Norm::Upper};
const Field kCityField{"City (latin letters)", "^[A-Za-z][A-Za-z .'-]{0,63}$", "latin letters, spaces, - . '",
                       Field::Norm::None};
const Field kEmailField{"Contact e-mail", "^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$", "e.g. noc@example.com",
                        Field::Norm::Lower};

// ------------------------------------------------------------ terminal

Terminal::~Terminal() {
  if (!owned_) return;
  // Open uses one stream for both directions, so the second fclose must be skipped when the two
  // pointers are equal, or the stream would be closed twice.
  if (in_) std::fclose(in_);
  if (out_ && out_ != in_) std::fclose(out_);
}

std::unique_ptr<Terminal> Terminal::Open() {
  // /dev/tty reaches the operator even when standard input or output is redirected. O_CLOEXEC
  // keeps the descriptor out of programs started later, such as systemctl.
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "r+");
  // A failed fdopen does not take over the descriptor, so it is closed by hand here.
  if (!f) {
    ::close(fd);
    return nullptr;
  }
  std::setvbuf(f, nullptr, _IOFBF, kMaxLine);
  return std::make_unique<Terminal>(f, f, true);
}

void Terminal::Write(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  // The stream is fully buffered, so a prompt without this flush could stay unseen while ReadLine
  // waits for the answer.
  std::fflush(out_);
}

std::optional<std::string> Terminal::ReadLine() {
  std::string line;
  bool any = false;
  for (int c; (c = std::fgetc(in_)) != EOF;) {
    any = true;
    if (c == '\n') return line;
    // Characters beyond the limit are dropped but still consumed, so the rest of an overlong line
    // is not taken as the next answer.
    if (line.size() < kMaxLine) line += static_cast<char>(c);
  }
  // Clearing the end-of-file mark lets a later prompt read again after the operator pressed
  // Ctrl-D. Nothing read at all gives nullopt, an unfinished line is returned as it stands, and a
  // bare Enter gives an empty string.
  std::clearerr(in_);
  if (!any) return std::nullopt;
  return line;
}

// A blank line and end of input both yield the default, which may itself be empty.
std::string ask(Terminal& t, std::string_view prompt, std::string_view dflt) {
  t.Write(dflt.empty() ? fmt::format("{}: ", prompt) : fmt::format("{} [{}]: ", prompt, dflt));
  if (auto line = t.ReadLine()) {
    std::string v(common::TrimSpace(*line));
    if (!v.empty()) return v;
  }
  return std::string(dflt);
}

// A value from the flags counts as the first try. If it is invalid, a terminal lets the operator
// correct it, while without one the call fails at once. Defaults are normalised and checked like
// typed answers, so a default that does not match is refused too.
common::Result<std::string> askField(Terminal* t, const Field& f, std::string value, std::string_view dflt) {
  for (int i = 0; i < kFieldTries; i++) {
    if (value.empty()) {
      if (!t) return Fail("{} not given and no terminal to ask ({})", f.prompt, f.hint);
      value = ask(*t, f.prompt, dflt);
    }
    value = normalised(std::move(value), f.norm);
    if (matches(f, value)) return value;
    if (!t) return Fail("invalid {} {} ({})", f.prompt, common::Q(value), f.hint);
    t->Write(fmt::format("  invalid: {}\n", f.hint));
    value.clear();
  }
  return Fail("too many invalid attempts for {}", f.prompt);
}

// ------------------------------------------------------------ bodies

HostFacts gatherHost(const config::Local& local) {
  HostFacts h;
  h.info = netinfo::Collect();
  h.sources = netinfo::Sources(local.Sources.Primary, local.Sources.Extra, local.Sources.Exclude);
  h.os = netinfo::OSName();
  h.mtr = common::LookPath("mtr").has_value();
  h.iperf3 = common::LookPath("iperf3").has_value();
  return h;
}

// Without an id, as in checkToken, the identity fields and the token are left out and only host
// facts are sent. Keys are written in alphabetical order, which is why the identity fields are
// spread over several conditions.
std::string hostBody(const HostFacts& h, const Identity* id) {
  common::json::Json caps = {{"ping", true}, {"mtr", h.mtr},   {"kick", !h.info.NAT}, {"iperf3", h.iperf3},
                             {"asn", false}, {"sources", true}, {"dns", true},        {"tcp", true},
                             {"http", true}, {"ssl", true},     {"mtu", false}};
  std::optional<std::string> ipv4 = h.info.IPv4;
  // When sources were found, the primary one replaces the address that Collect reported.
  if (!h.sources.empty()) ipv4 = netinfo::Primary(h.sources);
  std::string out;
  Writer w(&out);
  w.BeginObject().Key("capabilities").Value(caps);
  if (id) w.Field("city", id->city);
  w.Field("connection", "wired");
  if (id) w.Field("country", id->country).Field("email", id->email);
  w.Field("ipv4", ipv4).Field("ipv6", h.info.IPv6).Field("local_ipv4", h.info.LocalIPv4);
  w.Field("local_ipv6", h.info.LocalIPv6);
  if (id) w.Field("name", id->name);
  w.Field("nat", h.info.NAT);
  if (id && !id->org.empty()) w.Field("org", id->org);
  w.Field("os", h.os).Key("sources").BeginArray();
  for (const auto& s : h.sources) s.Write(w);
  w.EndArray();
  if (id) w.Field("token", id->token);
  w.Field("version", config::Version()).EndObject();
  return out;
}

// ------------------------------------------------------------ center

TokenCheck checkToken(const std::string& token, const config::Local& local) {
  auto client = api::Client::New(centersOf(local), token);
  auto ctx = limited(kExchangeLimit);
  auto body = client->Register(ctx, api::JSONBody::Raw(hostBody(gatherHost(local), nullptr)));
  TokenCheck out;
  if (!body) {
    // The caller can tell three outcomes apart: accepted; refused, with accepted false and no err;
    // and undecided, with err set because the check itself failed.
    if (!body.error().Is(api::ErrUnauthorized)) out.err = body.error();
    return out;
  }
  out.accepted = true;
  auto parsed = config::ParseCenter(*body);
  // A body that does not parse still means the token was accepted; the result then has no record,
  // and the cache keeps its former content.
  if (!parsed) return out;
  okOrWarn(config::SaveCenterCache(*body));
  out.record = std::move(*parsed);
  return out;
}

// Only rate limits and unanswered requests use up an attempt. A taken name is asked anew and
// retried at once without counting, and the new name is stored in the caller's id. Other HTTP
// refusals end the loop.
common::Result<api::EnrollResp> enrollAttempts(Identity& id, Terminal* tty, const EnrollAttempt& attempt,
                                               const common::Clock& clock) {
  for (int n = 1; n <= kEnrollAttempts;) {
    auto r = attempt(id);
    if (r) return r;
    const long code = r.error().HttpStatus();
    if (code == 404) return Fail("center rejected enrollment (404): unknown organization key or wrong center URL");
    if (code == 409) {
      if (!tty) return Fail("name {} is already taken on the center — pass another with --name", common::Q(id.name));
      tty->Write(fmt::format("  name {} is already taken\n", common::Q(id.name)));
      auto name = askField(tty, kNameField, "", "");
      if (!name) return Fail(name.error());
      id.name = std::move(*name);
      continue;
    }
    if (code == 429) {
      say("⚠ center rate limit — retrying in 10 s");
    } else if (code != 0) {
      return Fail(r.error());
    } else {
      say("⚠ center unreachable ({}) — retrying in 10 s", r.error());
    }
    // There is no pause after the last attempt, as nothing follows it but the failure.
    if (n < kEnrollAttempts) clock.Sleep(common::Ctx(), kEnrollPause);
    n++;
  }
  return Fail("enrollment failed after {} attempts", kEnrollAttempts);
}

common::Result<Enrolled> enroll(Options opts, const config::Local& local, const common::Clock& clock) {
  auto tty = Terminal::Open();
  auto id = askIdentity(tty.get(), opts, local);
  if (!id) return Fail(id.error());
  // The token is made once, before the attempts, so every retry and every center receives the same
  // one.
  id->token = api::NewToken();
  const HostFacts host = gatherHost(local);
  const auto centers = centersOf(local);
  // The body is built anew for each attempt because a name conflict may have changed the id; the
  // host facts are gathered only once.
  auto r = enrollAttempts(
      *id, tty.get(), [&](const Identity& i) { return enrollOnce(centers, hostBody(host, &i)); }, clock);
  if (!r) return Fail(r.error());
  return Enrolled{id->token, std::move(*r)};
}

common::Status Enroll(const Options& opts) {
  if (::geteuid() != 0) return Fail("must be run as root");
  if (auto st = config::EnsureDirs(); !st) return st;
  logToFile();
  config::Local local = mergeLocal(opts);
  // The local settings are written before the centers are asked, so they remain on disk even when
  // enrollment fails.
  if (auto st = writeLocal(local); !st) return st;
  auto e = enroll(opts, local, common::SystemClock());
  if (!e) return Fail(e.error());
  // The token is saved only after a center accepted it, and before the restart, so that the
  // restarted services can find it. A failed save returns here and leaves the cached configuration
  // and the services alone.
  if (auto st = config::SaveToken(e->token); !st) return st;
  okOrWarn(removeFile(config::ConfigCache()));
  okOrWarn(run({"systemctl", "restart", "velto-probe", "velto-agentd"}));
  say("✅ enrolled as {} (id {}), status {}", e->resp.Name, e->resp.ProbeID,
      e->resp.Status == "pending" ? "pending approval" : e->resp.Status);
  return common::Ok();
}

}  // namespace install
