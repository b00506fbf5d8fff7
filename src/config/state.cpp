#include "config/state.h"

#include <cstdio>
#include <set>

#include "config/paths.h"

namespace config {

namespace {
constexpr const char* kSections[] = {"routes", "resolved", "check_state", "misc"};

using common::json::Json;
using Sections = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

// Reads a state file's sections as the parser goes: only the value being
// read is ever held as a tree, so a file of many megabytes costs little more
// than its stored texts. Gives what parsing the whole file and encoding each
// value gives: a later section or key of the same name replaces the earlier
// one, and a section that is neither an object nor null damages the file.
class SectionReader : public nlohmann::json_sax<Json> {
 public:
  Sections loaded;

  // Whether every section of the file was an object or null.
  bool Whole() const { return damaged_.empty(); }

  bool null() override { return scalar(Json()); }
  bool boolean(bool v) override { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
  bool string(string_t& v) override { return scalar(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      section_ = k;
      loaded[section_].clear();
      damaged_.erase(section_);
    } else {
      (depth_ == 2 ? entry_ : key_) = k;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Depth 0: the file; 1: the sections; 2: a section's keys; below: a value.
  bool scalar(Json v) {
    if (depth_ == 0) return false;  // not an object
    if (depth_ == 1) {
      if (!v.is_null()) damaged_.insert(section_);
      return true;
    }
    if (depth_ == 2) {
      store(common::json::Encode(v));
      return true;
    }
    add(std::move(v));
    return true;
  }
  bool open(Json v) {
    if (depth_ == 0 && !v.is_object()) return false;
    if (depth_ >= common::json::kMaxDepth) return false;  // nested too deep: refused like a damaged file
    if (depth_ == 1 && !v.is_object()) damaged_.insert(section_);
    if (depth_ >= 2) stack_.push_back(depth_ == 2 ? &(value_ = std::move(v)) : add(std::move(v)));
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ < 2) return true;
    stack_.pop_back();
    if (depth_ == 2) store(common::json::Encode(value_));
    return true;
  }
  // Kept with a sixteenth to spare rather than the room it grew into while
  // it was written: a file's worth of texts stays close together, and an
  // owner that edits its text in place (Edit) can let it grow a little.
  void store(const std::string& text) {
    std::string kept;
    kept.reserve(text.size() + text.size() / 16);
    kept.append(text);
    loaded[section_][entry_] = std::move(kept);
  }
  // Puts v into the array or object being read; returns where it went.
  Json* add(Json v) {
    Json& in = *stack_.back();
    if (in.is_array()) {
      in.push_back(std::move(v));
      return &in.back();
    }
    return &(in[key_] = std::move(v));
  }

  int depth_ = 0;
  std::string section_, entry_, key_;  // key_: within the value being read
  std::set<std::string> damaged_;
  Json value_;               // the value of a section's key being read
  std::vector<Json*> stack_;  // the open arrays and objects within it
};
}  // namespace

State::State(std::string path) : path_(std::move(path)) {
  for (const char* s : kSections) d_[s];
}

State::State(State&& o) noexcept : path_(std::move(o.path_)) {
  std::lock_guard lk(o.mu_);
  d_ = std::move(o.d_);
  dirty_ = o.dirty_;
}

State State::Load() { return LoadFrom(StateFile()); }

// The file read as it is parsed, never held whole.
State State::LoadFrom(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return State(path);
  State st = decode(path, [f](SectionReader& r) { return Json::sax_parse(f, &r); });
  std::fclose(f);
  return st;
}

State State::Decode(std::string path, std::string_view content) {
  return decode(std::move(path), [content](SectionReader& r) { return Json::sax_parse(content.begin(), content.end(), &r); });
}

template <class Parse>
State State::decode(std::string path, Parse parse) {
  State st(std::move(path));
  SectionReader r;
  bool ok = false;
  try {
    ok = parse(r);
  } catch (const Json::exception&) {
  }
  if (!ok || !r.Whole()) return st;  // damaged: use nothing of the file
  for (auto& [name, section] : r.loaded) st.d_[name] = std::move(section);
  return st;
}

std::optional<common::json::Json> State::Get(std::string_view section, std::string_view key) const {
  std::string raw;
  {
    std::lock_guard lk(mu_);
    auto s = d_.find(section);
    if (s == d_.end()) return std::nullopt;
    auto k = s->second.find(key);
    if (k == s->second.end()) return std::nullopt;
    raw = k->second;
  }
  if (raw.empty() || raw == "null") return std::nullopt;
  auto parsed = common::json::Parse(raw);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

void State::SetRaw(std::string_view section, std::string_view key, std::string raw) {
  if (raw.empty() || !common::json::Parse(raw)) return;
  std::lock_guard lk(mu_);
  auto s = d_.find(section);
  if (s == d_.end()) s = d_.emplace(std::string(section), decltype(d_)::mapped_type{}).first;
  s->second.insert_or_assign(std::string(key), std::move(raw));
  dirty_ = true;
}

void State::Set(std::string_view section, std::string_view key, const common::json::Json& value) {
  std::string raw = common::json::Encode(value);
  std::lock_guard lk(mu_);
  auto s = d_.find(section);
  if (s == d_.end()) s = d_.emplace(std::string(section), decltype(d_)::mapped_type{}).first;
  s->second.insert_or_assign(std::string(key), std::move(raw));
  dirty_ = true;
}

void State::Edit(std::string_view section, std::string_view key, const std::function<bool(std::string&)>& fn) {
  std::lock_guard lk(mu_);
  auto s = d_.find(section);
  if (s == d_.end()) s = d_.emplace(std::string(section), decltype(d_)::mapped_type{}).first;
  auto k = s->second.find(key);
  if (k == s->second.end()) k = s->second.emplace(std::string(key), std::string()).first;
  if (fn(k->second)) dirty_ = true;
  if (k->second.empty()) s->second.erase(k);
}

void State::Delete(std::string_view section, std::string_view key) {
  std::lock_guard lk(mu_);
  auto s = d_.find(section);
  if (s == d_.end()) return;
  auto k = s->second.find(key);
  if (k == s->second.end()) return;
  s->second.erase(k);
  dirty_ = true;
}

std::vector<std::string> State::Keys(std::string_view section) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  if (auto s = d_.find(section); s != d_.end())
    for (const auto& [k, v] : s->second) out.push_back(k);
  return out;
}

bool State::Dirty() const {
  std::lock_guard lk(mu_);
  return dirty_;
}

common::Status State::Save() {
  std::lock_guard lk(mu_);
  if (!dirty_) return common::Ok();
  // Written in pieces: a store of many megabytes is not copied whole.
  constexpr size_t kPiece = 256 << 10;
  auto st = atomicWriteBy(path_, 0644, [this](const PutPiece& put) {
    std::string body;
    common::json::Writer w(&body);
    w.BeginObject();
    for (const auto& [name, section] : d_) {
      w.Key(name).BeginObject();
      for (const auto& [k, raw] : section) {
        w.Key(k).Raw(raw);
        if (body.size() >= kPiece) {
          put(body);
          body.clear();
        }
      }
      w.EndObject();
    }
    w.EndObject();
    put(body);
  });
  if (!st) return st;
  dirty_ = false;
  return common::Ok();
}

}  // namespace config
