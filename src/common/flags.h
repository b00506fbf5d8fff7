// Command-line flags with the program's syntax: one or two leading dashes,
// the value after "=" or as the next argument, booleans with an optional
// "=true"/"=false", parsing stops at the first non-flag or after a lone "--".
// Complaints and the flag summary go to the set's output (standard error by
// default); "-h"/"-help" print the summary and return ErrHelp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace common {

// Returned by FlagSet::Parse when help was asked for.
extern const Error ErrHelp;

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // The destination keeps its current value as the default.
  void String(std::string name, std::string* target, std::string help);
  void Int(std::string name, int* target, std::string help);
  void Bool(std::string name, bool* target, std::string help);
  // A flag with its own conversion; an error text becomes the complaint.
  void Func(std::string name, std::function<Status(std::string_view)> set, std::string help);

  // Parses args (without the command word). On error the complaint and the
  // summary have been written to the output.
  Status Parse(const std::vector<std::string>& args);

  bool Given(std::string_view name) const { return given_.count(std::string(name)) > 0; }
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:" and one entry per flag with help text, sorted by name.
  std::string Summary() const;
  // Where complaints go; nullptr silences them. Default stderr.
  void SetOutput(std::FILE* out) { out_ = out; }

 private:
  struct Flag {
    std::string type;  // "string", "int", "value"; empty for booleans
    bool isBool = false;
    std::string help;
    std::string def;
    std::function<Status(std::string_view)> set;
  };
  void add(std::string name, Flag f);
  Status fail(std::string msg);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::set<std::string> given_;
  std::vector<std::string> rest_;
  std::FILE* out_ = stderr;
};

// Go's strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
bool ParseBool(std::string_view s, bool* out);
// Go's strconv.Atoi: optional sign, decimal digits, within int range.
bool Atoi(std::string_view s, int64_t* out);

}  // namespace common
