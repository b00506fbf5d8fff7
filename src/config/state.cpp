#include "config/state.h"

#include "config/paths.h"

namespace config {

namespace {
constexpr const char* kSections[] = {"routes", "resolved", "check_state", "misc"};
}

State::State(std::string path) : path_(std::move(path)) {
  for (const char* s : kSections) d_[s];
}

State::State(State&& o) noexcept : path_(std::move(o.path_)) {
  std::lock_guard lk(o.mu_);
  d_ = std::move(o.d_);
  dirty_ = o.dirty_;
}

State State::Load() { return LoadFrom(StateFile()); }

State State::LoadFrom(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return State(path);
  return Decode(path, *content);
}

State State::Decode(std::string path, std::string_view content) {
  State st(std::move(path));
  auto parsed = common::json::Parse(content);
  if (!parsed || !parsed->is_object()) return st;
  decltype(st.d_) loaded;
  for (const auto& [name, section] : parsed->items()) {
    if (section.is_null()) {
      loaded[name];
      continue;
    }
    if (!section.is_object()) return st;  // damaged: use nothing of the file
    auto& dst = loaded[name];
    for (const auto& [k, v] : section.items()) dst[k] = common::json::Encode(v);
  }
  for (auto& [name, section] : loaded) st.d_[name] = std::move(section);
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
  std::string body;
  common::json::Writer w(&body);
  w.BeginObject();
  for (const auto& [name, section] : d_) {
    w.Key(name).BeginObject();
    for (const auto& [k, raw] : section) w.Key(k).Raw(raw);
    w.EndObject();
  }
  w.EndObject();
  if (auto st = atomicWrite(path_, body, 0644); !st) return st;
  dirty_ = false;
  return common::Ok();
}

}  // namespace config
