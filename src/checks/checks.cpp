// Dispatch, parameter readers and the helpers every check shares.
#include "checks/checks.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "checks/wire.h"
#include "common/gofmt.h"

namespace checks {

using common::json::Json;

namespace {

// The pointer goes into `p` and holds only while the map is unchanged. nullptr means the key is
// absent; a key present with JSON null gives a real pointer, and the readers below send that to
// their default branch.
const Json* find(const Params& p, std::string_view key) {
  auto it = p.find(std::string(key));
  return it == p.end() ? nullptr : &it->second;
}

// A number in plain decimal, the shortest form that reads back the same.
std::string plainNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Room for the longest fixed form of a double: about 310 characters for the largest values and
  // under 330 for the smallest, so the conversion cannot run out of space and its error code needs
  // no test.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

// Numbers decoded from JSON arrive as integers or fractions depending on how
// they were written; both are numbers here.
std::string Str(const Params& p, std::string_view key, std::string_view def) {
  const Json* v = find(p, key);
  if (!v) return std::string(def);
  switch (v->type()) {
    case Json::value_t::string: return v->get<std::string>();
    case Json::value_t::number_integer: return std::to_string(v->get<int64_t>());
    // Kept apart from the signed case so that values above the int64 maximum keep their digits.
    case Json::value_t::number_unsigned: return std::to_string(v->get<uint64_t>());
    case Json::value_t::number_float: return plainNumber(v->get<double>());
    case Json::value_t::boolean: return v->get<bool>() ? "true" : "false";
    default: return std::string(def);
  }
}

int64_t Int(const Params& p, std::string_view key, int64_t def) {
  const Json* v = find(p, key);
  if (!v) return def;
  switch (v->type()) {
    case Json::value_t::number_integer: return v->get<int64_t>();
    case Json::value_t::number_unsigned: {
      auto u = v->get<uint64_t>();
      // A value above the int64 maximum gives the default instead of wrapping to a negative
      // number.
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? def : static_cast<int64_t>(u);
    }
    case Json::value_t::number_float: {
      double d = std::trunc(v->get<double>());
      // Outside int64 (or NaN) there is no integer to give.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return def;
      // The cast is undefined outside int64, hence the test before it. Its upper bound is strict
      // because 2^63 exists as a double but not as an int64. 2.7 gives 2 and -2.7 gives -2.
      return static_cast<int64_t>(d);
    }
    case Json::value_t::string: {
      const auto& s = v->get_ref<const std::string&>();
      std::string_view t = s;
      // std::from_chars takes a minus but no plus, so "+5" is read as "5".
      if (!t.empty() && t[0] == '+') t.remove_prefix(1);
      if (t.empty() || t[0] == '+' || (t[0] == '-' && t.size() == 1)) return def;
      int64_t out = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), out, 10);
      // Overflow sets the error code, and a pointer short of the end means leftover characters:
      // "12ab" gives the default, not 12.
      if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return def;
      return out;
    }
    default: return def;
  }
}

bool Bool(const Params& p, std::string_view key, bool def) {
  const Json* v = find(p, key);
  if (!v) return def;
  switch (v->type()) {
    case Json::value_t::boolean: return v->get<bool>();
    case Json::value_t::number_integer: return v->get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return v->get<uint64_t>() != 0;
    // Written as a negation, though NaN counts as true either way; -0.0 equals zero and is false.
    case Json::value_t::number_float: return !(v->get<double>() == 0);
    case Json::value_t::string: {
      const auto& s = v->get_ref<const std::string&>();
      // Other text is false even when `def` is true; the default covers only absent keys and
      // unsuited types.
      return s == "true" || s == "1" || s == "yes";
    }
    default: return def;
  }
}

double ms(std::chrono::nanoseconds d) {
  // Whole microseconds, halves away from zero, in integers so that no
  // rounding of the division can tip a half.
  int64_t ns = d.count();
  // Division truncates toward zero, so the remainder carries the sign of the input: 1500 ns gives
  // 1 and 500, then 2 us, returned as 0.002; -1500 ns gives -0.002.
  int64_t us = ns / 1000, rem = ns % 1000;
  if (rem >= 500) ++us;
  if (rem <= -500) --us;
  return static_cast<double>(us) / 1000.0;
}

std::string short_(std::string_view s) {
  constexpr size_t kMax = 120;
  s = trimSpace(s);
  if (s.size() <= kMax) return std::string(s);
  return std::string(common::ShortenBytes(s, kMax)) + "…";
}

namespace {

// `v` must hold a string, or get_ref throws; both callers test that first. The text is cut in
// place.
void boundText(Json& v) {
  auto& s = v.get_ref<std::string&>();
  if (s.size() > kMaxDetailText) s = std::string(common::ShortenBytes(s, kMaxDetailText)) + "…";
}

CheckResult dispatch(const common::Ctx& ctx, const Request& req) {
  if (req.Type == "dns") return runDNS(ctx, req);
  if (req.Type == "ssl") return runSSL(ctx, req);
  if (req.Type == "tcp") return runTCP(ctx, req);
  if (req.Type == "http") return runHTTP(ctx, req);
  CheckResult r;
  r.Msg = "unsupported type " + req.Type;
  r.Detail["error"] = "unsupported check type " + req.Type;
  return r;
}

}  // namespace

void BoundDetail(common::json::JsonMap& detail) {
  for (auto& [key, v] : detail) {
    if (v.is_string()) boundText(v);
    if (!v.is_array()) continue;
    // Surplus entries go first, so no work is spent on cutting texts that are dropped anyway.
    if (v.size() > kMaxDetailItems) v.erase(v.begin() + static_cast<long>(kMaxDetailItems), v.end());
    for (auto& item : v)
      if (item.is_string()) boundText(item);
  }
}

CheckResult Run(const common::Ctx& ctx, const Request& req) {
  CheckResult r = dispatch(ctx, req);
  // Bounding here covers every type, so a check may store a full error text.
  BoundDetail(r.Detail);
  return r;
}

}  // namespace checks
