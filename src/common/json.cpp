// JSON for the wire and the files: the writer, parsing with a depth limit
// and the typed object reader.
#include "common/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/gofmt.h"

namespace common::json {

namespace {

// Writes JSON text, parses it and reads typed fields out of parsed objects. On the way out, Writer
// appends to a caller's string and tracks commas and indentation per open container, with
// AppendString and AppendDouble producing the scalars. On the way in, Parse bounds the nesting
// before the library sees the text and turns its exceptions into errors. ObjectReader then copies
// members into caller variables, keeps its first error and skips the reads after it, so calls can
// be chained and checked once at the end.
constexpr char kHex[] = "0123456789abcdef";

// Bytes that need no escaping: printable ASCII except " \ < > &.
constexpr std::array<bool, 256> makeSafe() {
  // Bytes from 0x80 up stay false, which sends them through AppendString's UTF-8 decoding.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  t[0x7F] = true;
  return t;
}
constexpr auto kSafe = makeSafe();

// The decimal digits of 0 to 99, two by two.
constexpr std::array<char, 200> kDigitPairs = [] {
  // The pair for v starts at index 2 * v, so 42 sits at 84 and 85.
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[static_cast<size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    t[static_cast<size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// Writes n decimal digits of v (below 10^n), with leading zeros.
char* digits(char* out, uint64_t v, int n) {
  // Fills from the right, two digits a step: 1234 with n = 5 writes "34", then "12", then the
  // single "0" in front.
  int i = n;
  for (; i >= 2; i -= 2, v /= 100) std::memcpy(out + i - 2, &kDigitPairs[2 * (v % 100)], 2);
  // Relies on v being below 10 by now, which holds if the caller kept v below 10^n.
  if (i == 1) out[0] = static_cast<char>('0' + v);
  return out + n;
}

// The shortest fixed form of a double from 2^30 to 2^34 (Unix times from
// 2004 to 2514, the bulk of the numbers this program writes), as
// std::to_chars writes it: the fewest fraction digits that read back as the
// same double; of several such, the closest to it, ties to an even last
// digit. Nothing outside that range, for the general form to write.
//
// The double is i + f/2^k (k of 19 to 22 fraction bits). The decimals that
// read back as it are those within half a unit in the last place of it;
// with n fraction digits, scaled by 10^n and 2^(k+1), they are the
// integers j with (2f-1)*10^n < j*2^(k+1) < (2f+1)*10^n, exact in 64 bits
// for n up to 7, where half a unit in the last place is above one unit of
// 10^-n. The bounds themselves (which would count when the last bit is
// even) are never among them: they need k+1 fraction digits.
char* timeLike(char* out, double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  int exp = static_cast<int>(bits >> 52) - 1023;  // the sign bit puts negatives beyond 33
  if (exp < 30 || exp > 33) return nullptr;
  int k = 52 - exp;
  // Puts back the leading 1 bit that the double format leaves implicit.
  uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  uint64_t whole = m >> k, f = m & ((uint64_t{1} << k) - 1);
  // The range starts at 1073741824 and ends below 17179869184, so ten or eleven digits are the
  // only cases.
  char* end = digits(out, whole, whole >= 10'000'000'000 ? 11 : 10);
  // Whole numbers get no point. This also keeps 2 * f - 1 below from wrapping around.
  if (f == 0) return end;
  const int sh = k + 1;
  uint64_t pow10 = 10;
  for (int n = 1; n <= 7; ++n, pow10 *= 10) {
    uint64_t lo = (2 * f - 1) * pow10, hi = (2 * f + 1) * pow10;
    auto inside = [&](uint64_t j) { return (j << sh) > lo && (j << sh) < hi; };
    // The smallest j above the lower bound; if it is not below hi, no n-digit fraction reads back
    // as v. For 1700000000.5, k is 22 and f is 2^21, so at n = 1 lo is 41943030, hi is 41943050
    // and first is 5, whose scaled value 41943040 lies inside.
    uint64_t first = (lo >> sh) + 1;
    if (!inside(first)) continue;
    // The candidate nearest the double itself, ties to even.
    uint64_t x = 2 * f * pow10, half = uint64_t{1} << (sh - 1);
    uint64_t near = (x + half) >> sh;
    // No remainder after adding half means x lay exactly between two candidates and was rounded
    // up, so an odd result steps down to the even one.
    if (((x + half) & ((uint64_t{1} << sh) - 1)) == 0 && (near & 1) != 0) --near;
    uint64_t j = inside(near) ? near : first;
    *end++ = '.';
    // j stays below 10^n because hi is below 10^n shifted by sh, so nothing carries into the whole
    // part. It cannot end in 0, since j / 10 would have matched one round earlier. Leading zeros
    // are kept: j = 5 with n = 2 writes "05".
    return digits(end, j, n);
  }
  return nullptr;  // not reached: at n = 7 the range holds at least two candidates
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  // start marks the first byte not yet copied. Bytes that need no change only move i, and the
  // whole run is appended once an escape or the end is reached.
  size_t start = 0, i = 0;
  const size_t n = s.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(s[i]);
    if (kSafe[b]) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    auto [r, w] = DecodeRune(s.substr(i));
    // Each bad byte is replaced on its own, which keeps the output valid UTF-8. A genuine U+FFFD
    // has width 3 and passes through.
    if (w == 1 && r == 0xFFFD) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Legal inside JSON strings, but older JavaScript treats both as line ends, which breaks JSON
    // embedded in a script.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.data() + start, i - start);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += w;
      start = i;
      continue;
    }
    i += w;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

void AppendDouble(std::string& out, double v) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  if (char* end = timeLike(buf, v)) {
    out.append(buf, end);
    return;
  }
  double a = std::fabs(v);
  // Zero is excluded because it is below 1e-6 and would otherwise come out in scientific form.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t len = res.ptr - buf;
  // Only negative exponents can have the padding zero, as positive ones start at 21 here. "1e-10"
  // has a 1 in that place and is left alone.
  if (exp) {
    // "1e-07" -> "1e-7", as Go writes it.
    if (len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
      buf[len - 2] = buf[len - 1];
      --len;
    }
  }
  out.append(buf, len);
}

// Writes k / 1000 by integer arithmetic, so no rounding occurs: 1500 gives "1.5", 1050 gives
// "1.05" and 2000 gives "2".
void AppendThousandths(std::string& out, uint64_t k) {
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, k / 1000).ptr;
  if (unsigned frac = k % 1000; frac != 0) {
    *end++ = '.';
    end = digits(end, frac, 3);
    while (end[-1] == '0') --end;  // frac has a digit that is not 0
  }
  out.append(buf, end);
}

void Writer::newline(int depth) {
  out_->push_back('\n');
  out_->append(static_cast<size_t>(depth * indent_), ' ');
}

// Has to run before any value is written. After a key it only clears the flag, since Key has
// already placed the comma and line break; inside an array it places them itself, and at the top
// level it writes nothing.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ > 0) {
    if (nonEmpty_[depth_ - 1]) out_->push_back(',');
    nonEmpty_[depth_ - 1] = true;
    if (indent_) newline(depth_);
  }
}

Writer& Writer::BeginObject() {
  // Must come before depth_ is raised, because the comma and indentation belong to the enclosing
  // container.
  beforeValue();
  out_->push_back('{');
  nonEmpty_.resize(++depth_);
  // close lowers depth_ without shrinking the vector, so the slot may still hold true from an
  // earlier sibling. In [[1],[2]] the second inner array would otherwise start with a comma.
  nonEmpty_[depth_ - 1] = false;
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_->push_back('[');
  nonEmpty_.resize(++depth_);
  nonEmpty_[depth_ - 1] = false;
  return *this;
}

// Needs a matching Begin, since depth_ is lowered without a check. An empty container stays on one
// line as {} or [], and otherwise the bracket is indented at the outer depth.
void Writer::close(char c) {
  bool had = nonEmpty_[--depth_];
  if (indent_ && had) newline(depth_);
  out_->push_back(c);
}

Writer& Writer::EndObject() {
  close('}');
  return *this;
}
Writer& Writer::EndArray() {
  close(']');
  return *this;
}

// Valid only directly inside an open object, and one value must follow, which afterKey_ tells
// beforeValue to write without a separator.
Writer& Writer::Key(std::string_view k) {
  if (nonEmpty_[depth_ - 1]) out_->push_back(',');
  nonEmpty_[depth_ - 1] = true;
  if (indent_) newline(depth_);
  AppendString(*out_, k);
  out_->push_back(':');
  if (indent_) out_->push_back(' ');
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beforeValue();
  AppendString(*out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr - buf);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr - buf);
  return *this;
}

Writer& Writer::Double(double v) {
  beforeValue();
  AppendDouble(*out_, v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  beforeValue();
  out_->append(v ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_->append("null");
  return *this;
}

// The text is inserted unchecked, so it must be one complete JSON value. Empty text becomes null,
// because nothing after a key or comma would break the document.
Writer& Writer::Raw(std::string_view json) {
  beforeValue();
  out_->append(json.empty() ? std::string_view("null") : json);
  return *this;
}

void Writer::scalar(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: String(v.get_ref<const std::string&>()); break;
    case Json::value_t::boolean: Bool(v.get<bool>()); break;
    case Json::value_t::number_integer: Int(v.get<int64_t>()); break;
    case Json::value_t::number_unsigned: Uint(v.get<uint64_t>()); break;
    case Json::value_t::number_float: Double(v.get<double>()); break;
    default: Null();
  }
}

// Walks the tree with its own stack instead of recursion, so deep nesting uses heap rather than
// call stack. Each round writes cur if it is set, then takes the next child of the innermost open
// container or closes it when none is left.
Writer& Writer::Value(const Json& v) {
  struct Frame {
    const Json* container;
    Json::const_iterator next;
  };
  std::vector<Frame> open;
  const Json* cur = &v;
  for (;;) {
    if (cur) {
      if (cur->is_object() || cur->is_array()) {
        cur->is_object() ? BeginObject() : BeginArray();
        open.push_back(Frame{cur, cur->cbegin()});
      } else {
        scalar(*cur);
      }
      cur = nullptr;
    }
    // Reached when a top-level scalar was written or the outermost container was closed.
    if (open.empty()) return *this;
    Frame& f = open.back();
    if (f.next == f.container->cend()) {
      f.container->is_object() ? EndObject() : EndArray();
      open.pop_back();
      continue;
    }
    if (f.container->is_object()) Key(f.next.key());
    cur = &*f.next;
    // Advanced now, while f is valid: the next round may push a frame, and the growing vector
    // would leave the reference dangling.
    ++f.next;
  }
}

std::string Encode(const Json& v, int indent) {
  std::string out;
  Writer(&out, indent).Value(v);
  return out;
}

// Counts brackets outside strings without checking that they match, so it also works on malformed
// text. For [[1],{}] it returns 2, and a bracket within quotes does not count.
int NestingDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is skipped whatever it is, so an escaped quote does not
      // end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{': deepest = std::max(deepest, ++depth); break;
      case ']':
      case '}':
        // Stray closing brackets must not take the depth below zero, or later opening ones would
        // be undercounted.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

Result<Json> Parse(std::string_view text) {
  // Runs before the parser so that text nested too deeply is refused without building a tree from
  // it.
  if (NestingDepth(text) > kMaxDepth) return Fail(ErrorKind::Parse, "invalid json: nesting deeper than {} levels", kMaxDepth);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    std::string msg = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 1: ..."
    if (auto p = msg.find("] "); p != std::string::npos) msg = msg.substr(p + 2);
    return Fail(ErrorKind::Parse, "invalid json: {}", msg);
  }
}

namespace {
// Folds ASCII letters only; other bytes must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "number";
    case Json::value_t::number_float: return "number";
    default: return "null";
  }
}
}  // namespace

// An exact match wins over one that differs in case, whatever their order in the object. A null
// pointer means the key is absent, while a JSON null comes back as a pointer to that null. The
// pointer refers into obj and is valid only while obj is unchanged.
const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (equalFold(it.key(), key)) return &*it;
  return nullptr;
}

ObjectReader::ObjectReader(const Json& obj, std::string_view what) : obj_(obj) {
  // A JSON null is accepted and acts like an object without members, since Member finds nothing in
  // it.
  if (!obj.is_object() && !obj.is_null())
    err_ = Errf("json: cannot unmarshal {} into {} of type object", kindName(obj), what);
}

// Returning nothing after an error makes each later read look like an absent key, which leaves its
// target as it was.
const Json* ObjectReader::find(std::string_view key) const {
  if (err_) return nullptr;
  return Member(obj_, key);
}

// Keeps the first error only. Numbers are shown with their value, as in "number 1.5", to tell a
// fraction or an overflow from a wrong type.
ObjectReader& ObjectReader::typeError(std::string_view key, const Json& v, std::string_view want) {
  if (!err_) {
    std::string kind(kindName(v));
    if (v.is_number()) kind += " " + v.dump();
    err_ = Errk(ErrorKind::Parse, "json: cannot unmarshal {} into {} of type {}", kind, key, want);
  }
  return *this;
}

ObjectReader& ObjectReader::Int(std::string_view key, int64_t& out) {
  const Json* m = find(key);
  if (!m || m->is_null()) return *this;
  // is_number_integer is also true for unsigned values, so those are singled out and checked
  // against INT64_MAX below. A float such as 1.0 is refused even though it is whole.
  if (m->is_number_integer() && !m->is_number_unsigned()) {
    out = m->get<int64_t>();
  } else if (m->is_number_unsigned() && m->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(m->get<uint64_t>());
  } else {
    return typeError(key, *m, "int");
  }
  return *this;
}

ObjectReader& ObjectReader::Int(std::string_view key, int& out) {
  int64_t v = out;
  const Json* m = find(key);
  if (!m || m->is_null()) return *this;
  // v is an int64_t, so this calls the wider overload, which does the type checks; only the
  // narrowing is left for this one.
  Int(key, v);
  if (!ok()) return *this;
  if (v < INT32_MIN || v > INT32_MAX) return typeError(key, *m, "int");
  out = static_cast<int>(v);
  return *this;
}

ObjectReader& ObjectReader::Double(std::string_view key, double& out) {
  const Json* m = find(key);
  if (!m || m->is_null()) return *this;
  // Whole numbers are accepted too and converted.
  if (!m->is_number()) return typeError(key, *m, "float64");
  out = m->get<double>();
  return *this;
}

ObjectReader& ObjectReader::String(std::string_view key, std::string& out) {
  const Json* m = find(key);
  if (!m || m->is_null()) return *this;
  if (!m->is_string()) return typeError(key, *m, "string");
  out = m->get<std::string>();
  return *this;
}

ObjectReader& ObjectReader::Bool(std::string_view key, bool& out) {
  const Json* m = find(key);
  if (!m || m->is_null()) return *this;
  if (!m->is_boolean()) return typeError(key, *m, "bool");
  out = m->get<bool>();
  return *this;
}

// An absent key keeps the current list, while a null empties it. Elements are gathered in items
// first, so a bad one leaves out unchanged.
ObjectReader& ObjectReader::Strings(std::string_view key, std::vector<std::string>& out) {
  const Json* m = find(key);
  if (!m) return *this;
  if (m->is_null()) {
    out.clear();
    return *this;
  }
  if (!m->is_array()) return typeError(key, *m, "[]string");
  std::vector<std::string> items;
  for (const auto& e : *m) {
    // A null element becomes an empty string, which keeps the positions of the others.
    if (e.is_null()) {
      items.emplace_back();
    } else if (!e.is_string()) {
      return typeError(key, e, "string");
    } else {
      items.push_back(e.get<std::string>());
    }
  }
  out = std::move(items);
  return *this;
}

ObjectReader& ObjectReader::Ints(std::string_view key, std::vector<int64_t>& out) {
  const Json* m = find(key);
  if (!m) return *this;
  if (m->is_null()) {
    out.clear();
    return *this;
  }
  if (!m->is_array()) return typeError(key, *m, "[]int");
  std::vector<int64_t> items;
  for (const auto& e : *m) {
    // Unlike in Strings, a null element is an error here, as are fractions and values above
    // INT64_MAX.
    if (!e.is_number_integer() || (e.is_number_unsigned() && e.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)))
      return typeError(key, e, "int");
    items.push_back(e.get<int64_t>());
  }
  out = std::move(items);
  return *this;
}

// Copies whatever is there, including a null, where the scalar readers treat null like an absent
// key.
ObjectReader& ObjectReader::Any(std::string_view key, Json& out) {
  if (const Json* m = find(key)) out = *m;
  return *this;
}

// Absent leaves out alone, null resets it to no map, and {} gives an empty map, so a caller that
// starts with an empty optional can tell null from {}.
ObjectReader& ObjectReader::Map(std::string_view key, std::optional<JsonMap>& out) {
  const Json* m = find(key);
  if (!m) return *this;
  if (m->is_null()) {
    out.reset();
    return *this;
  }
  if (!m->is_object()) return typeError(key, *m, "map");
  JsonMap items;
  for (const auto& [k, v] : m->items()) items.emplace(k, v);
  out = std::move(items);
  return *this;
}

}  // namespace common::json
