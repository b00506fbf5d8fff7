// The DNS check.
#include <fstream>
#include <sstream>

#include "checks/checks.h"
#include "checks/dns.h"
#include "checks/wire.h"

namespace checks {

namespace {

constexpr uint16_t kPort = 53;
constexpr size_t kUDPBuffer = 4096;
// Given to each dial and then counted afresh for the exchange after it, over UDP and again over
// TCP, so it does not bound the check as a whole.
constexpr auto kExchangeTimeout = 5s;

std::string upper(std::string s) {
  // The cast to unsigned char matters: std::toupper is undefined for negative values, which bytes
  // above 0x7F are where char is signed.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Fields of a line split at runs of white space.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // No '\n' here, because the caller has already split the text into lines.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !space(line[j])) ++j;
    // The views point into the caller's text, which must outlive them. The test drops the empty
    // field that trailing white space would leave.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The TCP retry of a truncated reply; any failure gives nothing.
std::optional<std::string> overTCP(const common::Ctx& ctx, const std::string& resolver, std::string_view src,
                                   std::string_view query, uint16_t id) {
  auto conn = dialer(src, kExchangeTimeout).Dial(ctx, "tcp", resolver, kPort);
  if (!conn) return std::nullopt;
  auto deadline = common::SteadyClock::now() + kExchangeTimeout;
  std::string framed;
  // DNS over TCP puts a two-byte length, high byte first, before each message: a 300-byte query is
  // preceded by 0x01 0x2C. The query must therefore stay below 65536 bytes.
  framed.push_back(static_cast<char>(query.size() >> 8));
  framed.push_back(static_cast<char>(query.size() & 0xFF));
  framed.append(query);
  if (!writeAll(ctx, conn->fd(), framed, deadline)) return std::nullopt;
  auto len = readFull(ctx, conn->fd(), 2, deadline);
  if (!len) return std::nullopt;
  // Two bytes limit the reply to 65535, so the peer's length cannot ask for more. The casts keep
  // bytes above 0x7F from turning negative.
  size_t n = (static_cast<unsigned char>((*len)[0]) << 8) | static_cast<unsigned char>((*len)[1]);
  auto reply = readFull(ctx, conn->fd(), n, deadline);
  if (!reply) return std::nullopt;
  // A reply to some other query is no answer to ours.
  if (reply->size() < 2 || ((static_cast<unsigned char>((*reply)[0]) << 8) | static_cast<unsigned char>((*reply)[1])) != id)
    return std::nullopt;
  return std::move(*reply);
}

}  // namespace

std::string systemResolverFrom(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "127.0.0.1";
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  std::string_view rest = all;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline leaves nothing to read, which ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto f = fields(line);
    if (f.size() >= 2 && f[0] == "nameserver") {
      std::string_view ns = f[1];
      return std::string(ns.substr(0, ns.find('%')));
    }
  }
  return "127.0.0.1";
}

std::string SystemResolver() { return systemResolverFrom("/etc/resolv.conf"); }

NetResult<std::string> dnsExchange(const common::Ctx& ctx, const std::string& resolver, std::string_view src,
                                   std::string_view query, uint16_t id) {
  // Bind only when source and resolver are of the same kind.
  auto srcIP = common::IP::Parse(src);
  auto resIP = common::IP::Parse(resolver);
  bool resolverV4 = resIP && resIP->Is4();
  std::string bind = (srcIP && srcIP->Is4() == resolverV4) ? std::string(src) : std::string();

  auto conn = dialer(bind, kExchangeTimeout).Dial(ctx, "udp", resolver, kPort);
  if (!conn) return tl::unexpected(conn.error());
  // Counted from here, after the dial, so a slow dial does not shorten the time for the reply.
  auto deadline = common::SteadyClock::now() + kExchangeTimeout;
  if (auto w = writeAll(ctx, conn->fd(), query, deadline); !w) return tl::unexpected(w.error());
  auto reply = readOnce(ctx, conn->fd(), kUDPBuffer, deadline);
  conn->reset();
  if (!reply) return reply;
  // 12 bytes is the fixed DNS header; its first two hold the id, high byte first, so 0xAB 0xCD
  // reads as 0xABCD. The size test comes first because the lines below index into the reply.
  if (reply->size() < 12 ||
      ((static_cast<unsigned char>((*reply)[0]) << 8) | static_cast<unsigned char>((*reply)[1])) != id)
    return tl::unexpected(NetError{common::Error("bad dns response")});
  // Bit 0x02 of the third byte is the header's truncation flag; without it the UDP reply is
  // complete.
  if ((static_cast<unsigned char>((*reply)[2]) & 0x02) == 0) return reply;
  if (auto full = overTCP(ctx, resolver, bind, query, id)) return *full;
  return reply;
}

namespace {

// The resolver asked: the check's address, else its "resolver" parameter
// (a name is resolved in the check's family), else the system's.
std::string pickResolver(const Request& req) {
  std::string resolver = req.IP;
  if (resolver.empty()) {
    std::string param = Str(req.Params, "resolver", "");
    // An address needs no lookup, and without a Resolve function a name is handed on as it is.
    if (common::IP::Parse(param) || param.empty() || !req.Resolve) {
      resolver = param;
    } else {
      resolver = req.Resolve(param, req.Family);
    }
  }
  // Also reached when Resolve finds no address for the named resolver.
  return resolver.empty() ? SystemResolver() : resolver;
}

// "matched" in the detail, and a failure when no answer line holds the
// expected text (without regard to case).
void matchExpected(CheckResult& r, const std::vector<std::string>& lines, const std::string& expect) {
  std::string want = lower(expect);
  bool matched = false;
  for (const auto& line : lines) {
    if (lower(line).find(want) != std::string::npos) {
      matched = true;
      break;
    }
  }
  r.Detail["matched"] = matched;
  if (!matched) {
    r.Msg = "expected " + expect + " not in answers";
    // Only OK and Msg change; Code keeps the rcode 0 of the reply.
    r.OK = false;
  }
}

}  // namespace

CheckResult runDNS(const common::Ctx& ctx, const Request& req) {
  CheckResult r;
  const std::string resolver = pickResolver(req);

  std::string qtype = upper(Str(req.Params, "qtype", "A"));
  auto qnum = qtypeNumber(qtype);
  // A bad type or name returns before anything is sent, so these results carry no time, resolver
  // or IP, and Code stays 0.
  if (!qnum) {
    r.Msg = "unknown qtype";
    r.Detail["error"] = "unknown qtype " + qtype;
    return r;
  }
  auto q = buildQuery(Str(req.Params, "name", req.Address), *qnum);
  if (!q) {
    r.Msg = "bad name";
    r.Detail["error"] = "bad name";
    return r;
  }
  std::string expect = Str(req.Params, "expect", "");

  // The time covers dialling and a TCP retry, but not the lookup of the resolver's name, which is
  // done above.
  auto start = common::SteadyClock::now();
  auto reply = dnsExchange(ctx, resolver, req.Src, q->msg, q->id);
  r.Ms = ms(common::SteadyClock::now() - start);
  // Set before the reply is examined, so a failed exchange still tells which resolver was asked.
  r.IP = resolver;
  r.Detail["resolver"] = resolver;
  r.Detail["qtype"] = qtype;
  if (!reply) {
    // -1 marks a failure without a usable reply; a parsed one puts its rcode here, such as 3 for a
    // name that does not exist.
    r.Code = -1;
    r.Msg = "dns failed: " + short_(reply.error().text());
    r.Detail["error"] = reply.error().text();
    return r;
  }
  auto a = parseAnswers(*reply);
  if (a.err) {
    r.Code = -1;
    r.Msg = "dns parse error";
    r.Detail["error"] = a.err.text();
    return r;
  }
  r.Detail["answers"] = common::json::Json(a.lines);
  if (a.truncated) r.Detail["answers_truncated"] = true;
  r.Detail["rcode"] = rcodeName(a.rcode);
  r.Code = a.rcode;
  r.Msg = rcodeName(a.rcode);
  r.OK = a.rcode == 0;
  // Tested only on rcode 0, so an error reply keeps its rcode as message. With no answer lines the
  // expectation fails.
  if (a.rcode == 0 && !expect.empty()) matchExpected(r, a.lines, expect);
  // A reply without records still passes, but is flagged. An expectation that failed has cleared
  // OK, so it gets no flag.
  if (r.OK && a.lines.empty() && qtype != "ANY") r.Detail["empty"] = true;
  return r;
}

}  // namespace checks
