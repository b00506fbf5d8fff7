// Stand-ins for the service's parts in the component tests: sinks that
// record what reaches them, a link that is always active, a network picture
// with a primary address, a configuration holder over a parsed body, and a
// look inside the analyzers.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "probe/measure/analyzers.h"
#include "probe/view/config_holder.h"
#include "probe/view/net_view.h"
#include "probe/ports.h"

namespace probe {
// The analyzers' set, which the service reaches only through Analyzers.
struct AnalyzersPeek {
  static common::LockGuarded<AnalyzerSet>& Set(Analyzers& a) { return a.set_; }
};
}  // namespace probe

namespace probetest {

// Events as "<check id> <kind> v<family>" (or "- <kind>"), with their
// sources and payloads.
class Events final : public probe::EventSink {
 public:
  struct Event {
    std::string kind;
    std::optional<int64_t> checkID;
    std::optional<int> family;
    std::string src, payload;
  };
  void Emit(std::string_view kind, std::optional<int64_t> checkID, std::optional<int> family, std::string src,
            std::string payload) override {
    std::lock_guard lk(mu_);
    all_.push_back({std::string(kind), checkID, family, std::move(src), std::move(payload)});
  }
  std::vector<Event> All() const {
    std::lock_guard lk(mu_);
    return all_;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& e : All())
      out.push_back(e.checkID ? fmt::format("{} {} v{}", *e.checkID, e.kind, e.family.value_or(0))
                              : fmt::format("- {}", e.kind));
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> all_;
};

class Rows final : public probe::RowSink {
 public:
  void AddPing(probe::PingListRow row) override {
    std::lock_guard lk(mu_);
    ping_.push_back(std::move(row));
  }
  void AddPings(std::vector<probe::PingListRow>&& rows) override {
    for (auto& r : rows) AddPing(std::move(r));
  }
  void AddCheck(probe::CheckRow row) override {
    std::lock_guard lk(mu_);
    check_.push_back(std::move(row));
  }
  std::vector<probe::CheckRow> Checks() const {
    std::lock_guard lk(mu_);
    return check_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<probe::PingListRow> ping_;
  std::vector<probe::CheckRow> check_;
};

class Link final : public probe::LinkStanding {
 public:
  bool Active() const override { return active; }
  bool Registered() const override { return active; }
  void Refused(std::string_view) override {}
  void Failed(const common::Ctx&, std::string_view, const common::Error&) override {}
  bool active = true;
};

inline std::shared_ptr<const config::Center> Center(std::string_view body) {
  auto c = config::ParseCenter(body);
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return std::make_shared<const config::Center>(c ? std::move(*c) : config::Center{});
}

// A holder publishing `body`, with nothing cached.
inline void Publish(probe::ConfigHolder& cfgs, std::string_view body) { cfgs.Restore(Center(body)); }

// A picture whose primary address is `primary`.
inline void Primary(probe::NetView& net, const std::string& primary, bool hasV6 = true) {
  probe::NetView::Snapshot s;
  s.primary = primary;
  s.hasV6 = hasV6;
  net.Replace(std::move(s));
}

}  // namespace probetest
