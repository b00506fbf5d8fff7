// Reading the values of a command's payload in the forms a center sends.
#include "probe/commands/payload.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace probe {

namespace {

const common::json::Json* find(const Payload& p, std::string_view key) {
  if (!p.is_object()) return nullptr;
  auto it = p.find(key);
  if (it == p.end() || it->is_null()) return nullptr;
  return &*it;
}

// Go's %v of a float64: the shortest digits that read back to the value,
// in exponent form ("1e+06", "1.5e-05") when the decimal exponent is below
// -4 or at least 6.
std::string goFloat(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return sci;
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::optional<int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Payload DecodePayload(const common::json::Json& sent) {
  if (sent.is_object()) return sent;
  return common::json::Json::object();
}

std::string plStr(const Payload& p, std::string_view key) {
  const auto* v = find(p, key);
  if (!v) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) return goFloat(v->get<double>());
  return "";
}

int64_t plInt(const Payload& p, std::string_view key, int64_t def) {
  const auto* v = find(p, key);
  if (!v) return def;
  if (v->is_string()) return parseInt(v->get_ref<const std::string&>()).value_or(def);
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return def;
    return v->get<int64_t>();
  }
  if (v->is_number_float()) {
    double t = std::trunc(v->get<double>());
    // Beyond what 64 bits hold (2^63 is exactly representable).
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return def;
    return static_cast<int64_t>(t);
  }
  return def;
}

bool plBool(const Payload& p, std::string_view key) {
  const auto* v = find(p, key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) return *v == "true" || *v == "1";
  if (v->is_number()) return v->get<double>() != 0;
  return false;
}

}  // namespace probe
