// The kick request logic: route, body, time stamp, replay table, signature.
#include "agentd/kick.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/json.h"
#include "config/local.h"
#include "config/paths.h"
#include "logx/logx.h"
#include "release/hex.h"

namespace agentd {

namespace {

// Decides whether a kick request is genuine and, if so, refreshes the kick file's time. Handle
// goes from cheap checks to costly ones: route, size, JSON body, freshness and replay, then the
// HMAC, and the first failure sets the reply. Body fields are reduced to an integer time and a
// nonce, the two values Sign covers. The nonce table is the one state kept between requests.
constexpr logx::Log kLog{"agentd"};
constexpr int64_t kMaxSkew = 60;
constexpr auto kSeenFor = std::chrono::seconds(120);

KickReply errorReply(int status, std::string_view text) {
  std::string out;
  common::json::Writer(&out).BeginObject().Field("error", text).EndObject();
  return {status, out};
}

// A whole-second time stamp from a number, truncated toward zero; values
// beyond the 64-bit range are pinned to its ends (and are stale anyway).
int64_t truncate(double v) {
  // Casting a double outside the 64-bit range is undefined, so the bounds sit just inside 2^63
  // (about 9.223e18). In range, 1700000000.9 gives 1700000000.
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(v));
}

std::optional<int64_t> tsOf(const common::json::Json& v);

// "ts" written as a string: the string must itself be a JSON number.
std::optional<int64_t> tsOfText(const std::string& s) {
  // The JSON parser would accept blanks around the number, so " 12" and "12 " are turned away
  // here. As only a number gets through, the call back into tsOf cannot recurse again.
  if (s.empty() || !(s[0] == '-' || (s[0] >= '0' && s[0] <= '9')) || !(s.back() >= '0' && s.back() <= '9'))
    return std::nullopt;
  auto j = common::json::Json::parse(s, nullptr, false);
  if (j.is_discarded() || !j.is_number()) return std::nullopt;
  return tsOf(j);
}

std::optional<int64_t> tsOf(const common::json::Json& v) {
  // The library counts unsigned values as integers too, so they are excluded here and pinned below
  // instead of wrapping negative.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(u);
  }
  if (v.is_number_float()) return truncate(v.get<double>());
  if (v.is_string()) return tsOfText(v.get<std::string>());
  return std::nullopt;
}

struct Body {
  int64_t ts = 0;
  std::string nonce;
};

std::optional<Body> decode(std::string_view raw) {
  auto j = common::json::Json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Body b;
  // A null nonce counts as absent and fails the empty check below; a number is refused outright.
  if (const auto* n = common::json::Member(j, "nonce"); n && !n->is_null()) {
    if (!n->is_string()) return std::nullopt;
    b.nonce = n->get<std::string>();
  }
  if (b.nonce.empty()) return std::nullopt;
  const auto* t = common::json::Member(j, "ts");
  if (!t) return std::nullopt;
  auto ts = tsOf(*t);
  if (!ts) return std::nullopt;
  b.ts = *ts;
  return b;
}

// Marks the kick for the service, which watches the file's time.
void touch(const std::string& path) {
  if (auto st = config::MkdirAll(config::DataDir(), 0755); !st) kLog.Warn("kick: {}", st.error());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  // Opening an existing file leaves its time alone, so the time is set explicitly. A failure is
  // only logged; the sender still gets 200.
  if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) kLog.Warn("kick: {}", common::ErrnoError(path, errno));
}

}  // namespace

std::string Sign(std::string_view key, int64_t ts, std::string_view nonce) {
  // The signed text holds the decoded integer: "ts" sent as 1700000000, 1700000000.7 or
  // "1700000000" with nonce "ab" all give "1700000000.ab".
  std::string msg = std::to_string(ts) + "." + std::string(nonce);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &len);
  return release::HexEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

Kick::Kick(std::string_view token) : key_(config::KickKey(token)) {}

KickReply Kick::Handle(std::string_view method, std::string_view target, std::string_view raw,
                       std::string_view signature, std::string_view peer, Clock::time_point now) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path != "/kick" || method != "POST") return errorReply(404, "not found");
  // Serve reads up to kMaxBody + 1 bytes, so an overlong body arrives as 4097 bytes and fails
  // here.
  if (raw.size() > kMaxBody) return errorReply(400, "bad body");
  auto body = decode(raw);
  if (!body) return errorReply(400, "bad body");

  bool replayed = false;
  {
    auto seen = seen_.lock();
    std::erase_if(*seen, [&](const auto& e) { return now - e.second > kSeenFor; });
    replayed = seen->count(body->nonce) > 0;
  }
  int64_t nowS = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The skew is applied to our own clock, not to the sender's value, which may be pinned to an end
  // of the range and would overflow. At 1000, times 940 to 1060 pass.
  if (body->ts < nowS - kMaxSkew || body->ts > nowS + kMaxSkew || replayed) return errorReply(403, "stale");

  std::string want = Sign(key_, body->ts, body->nonce);
  // The lengths must match first, because the constant-time comparison reads want.size() bytes
  // from both sides.
  if (signature.size() != want.size() || CRYPTO_memcmp(signature.data(), want.data(), want.size()) != 0)
    return errorReply(403, "bad signature");
  // Recorded only once the signature holds, so unsigned requests can neither fill the table nor
  // use up a nonce.
  seen_.lock()->emplace(body->nonce, now);

  touch(config::KickFile());
  kLog.Info("kick from {}", peer);
  std::string out;
  common::json::Writer(&out).BeginObject().Field("ok", true).Field("version", config::Version()).EndObject();
  return {200, out};
}

}  // namespace agentd
