// Command-line flag parsing: flag sets, values, help and usage texts.
#include "common/flags.h"

#include <charconv>
#include <climits>

#include "common/gofmt.h"

namespace common {

// Turns an argument list into typed values. String, Int, Bool and Func each store a setter closure
// and display texts under the flag's name; Parse then looks up each argument's name and calls its
// setter. Targets are written as parsing goes, so values set before a later complaint stay set.
// The closures hold plain pointers, so targets must outlive the last Parse, and flags must be
// registered before it. Apart from a help request, parse errors go through fail, which prints the
// complaint with the Summary.
const Error ErrHelp = MakeSentinel("flag: help requested");

// Matches whole spellings only, so "tRUE" or "yes" gives false and leaves *out untouched.
bool ParseBool(std::string_view s, bool* out) {
  static const std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (s == t) return *out = true, true;
  for (auto f : kFalse)
    if (s == f) return *out = false, true;
  return false;
}

// std::from_chars takes a leading minus but no plus, so the plus is stripped by hand first; "+-5"
// must then be refused here, or it would read as -5.
bool Atoi(std::string_view s, int64_t* out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty() || s[0] == '+') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
  // The end pointer must reach the end of the text: "12x" converts 12 and stops at x. In that case
  // *out already holds 12, so callers must check the result before using it.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

namespace {
// Go's flag package reads integers with base prefixes (0x, 0o, 0b, 0) and
// underscores between digits.
Status parseIntFlag(std::string_view s, int* target) {
  std::string digits;
  bool neg = false;
  std::string_view v = s;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  // "0x1F" becomes base 16 with digits "1F", and "017" becomes base 8 with digits "17", which is
  // 15. A lone "0" stays decimal because a prefix needs at least two characters.
  int base = 10;
  if (v.size() > 1 && v[0] == '0') {
    char p = v[1];
    if (p == 'x' || p == 'X') base = 16, v.remove_prefix(2);
    else if (p == 'o' || p == 'O') base = 8, v.remove_prefix(2);
    else if (p == 'b' || p == 'B') base = 2, v.remove_prefix(2);
    else base = 8, v.remove_prefix(1);
  }
  for (char c : v)
    if (c != '_') digits.push_back(c);
  // The sign was already taken, and std::from_chars would accept another minus, so "--5" and
  // "0x-5" have to be stopped here.
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return Fail("parse error");
  int64_t val = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), val, base);
  // Checked before the range error, so a text that is both too long and malformed reports "parse
  // error".
  if (r.ptr != digits.data() + digits.size()) return Fail("parse error");
  if (r.ec == std::errc::result_out_of_range) return Fail("value out of range");
  if (r.ec != std::errc()) return Fail("parse error");
  // val came from unsigned digits and is at most INT64_MAX, so the negation cannot overflow.
  if (neg) val = -val;
  // Tested after the sign is applied: -2147483648 fits an int while 2147483648 does not.
  if (val < INT_MIN || val > INT_MAX) return Fail("value out of range");
  *target = static_cast<int>(val);
  return Ok();
}
}  // namespace

// Registering a name twice replaces the earlier flag.
void FlagSet::add(std::string name, Flag f) { flags_[std::move(name)] = std::move(f); }

// The target's value at registration is copied as the default text, so later changes to it do not
// show in the summary.
void FlagSet::String(std::string name, std::string* target, std::string help) {
  add(std::move(name), Flag{"string", false, std::move(help), *target, [target](std::string_view v) {
                              *target = std::string(v);
                              return Ok();
                            }});
}

// A default of 0 is stored as empty text, which makes Summary leave out the "(default ...)" part.
void FlagSet::Int(std::string name, int* target, std::string help) {
  add(std::move(name), Flag{"int", false, std::move(help), *target ? std::to_string(*target) : "",
                            [target](std::string_view v) { return parseIntFlag(v, target); }});
}

// isBool keeps Parse from taking the next argument as the value: in "-v file", file stays a
// positional argument.
void FlagSet::Bool(std::string name, bool* target, std::string help) {
  add(std::move(name), Flag{"", true, std::move(help), *target ? "true" : "", [target](std::string_view v) {
                              return ParseBool(v, target) ? Ok() : Status(Fail("parse error"));
                            }});
}

void FlagSet::Func(std::string name, std::function<Status(std::string_view)> set, std::string help) {
  add(std::move(name), Flag{"value", false, std::move(help), "", std::move(set)});
}

std::string FlagSet::Summary() const {
  std::string s = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : flags_) {
    if (f.help.empty()) continue;  // hidden flags
    std::string line = "  -" + name;
    if (!f.type.empty()) line += " " + f.type;
    // Only a one-letter boolean such as "  -v" is four characters long and keeps its help on the
    // same line; longer heads put it on the next.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f.help;
    if (!f.def.empty()) line += fmt::format(" (default {})", f.type == "string" ? Quote(f.def) : f.def);
    s += line + "\n";
  }
  return s;
}

// With a null out_ nothing is printed, but the error is still returned.
Status FlagSet::fail(std::string msg) {
  if (out_) {
    std::fputs((msg + "\n" + Summary()).c_str(), out_);
    std::fflush(out_);
  }
  return Fail(Error(std::move(msg)));
}

// given_ is never cleared here and rest_ is assigned only on success, so a second Parse on the
// same set adds to the names already given.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" and an empty argument count as positional and end the flags.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    // Splits at the first "=", so "-o=a=b" gives o the value "a=b". "-o=" gives an empty value
    // that still counts as present.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only for names not registered, so a program may define its own -h or -help.
      if (name == "help" || name == "h") {
        if (out_) {
          std::fputs(Summary().c_str(), out_);
          std::fflush(out_);
        }
        return Fail(ErrHelp);
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.isBool) {
      if (hasValue) {
        if (auto st = f.set(value); !st) return fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, st.error()));
      } else {
        BestEffort("flag -" + name, f.set("true"));
      }
    } else {
      // The next argument is taken even if it starts with a dash, so "-n -5" sets n to -5.
      if (!hasValue && i < args.size()) {
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return fail("flag needs an argument: -" + name);
      if (auto st = f.set(value); !st)
        return fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, st.error()));
    }
    // Recorded only after the setter succeeded, so Given is false for a flag whose value was
    // refused.
    given_.insert(name);
  }
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return Ok();
}

}  // namespace common
