// Host setup: turning an unpacked release into a registered, running probe
// (Install), registering again with a new token (Enroll) and removing the
// probe while keeping what a reinstall needs (Uninstall). Each prints its
// progress for the operator on standard output and asks its questions on
// the terminal.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "common/clock.h"
#include "common/result.h"
#include "config/center.h"
#include "config/local.h"
#include "install/options.h"
#include "netinfo/netinfo.h"

namespace install {

// Token, settings and state kept by an uninstallation for the next install.
inline constexpr std::string_view kSavedDir = "/var/lib/velto-probe.bak";
inline constexpr std::string_view kLimitsDir = "/etc/security/limits.d";
inline constexpr std::string_view kLimitsFile = "/etc/security/limits.d/velto.conf";
inline constexpr std::string_view kLimitsText = "* soft nofile 65535\n* hard nofile 65535\n";

common::Status Install(const Options& opts);
common::Status Enroll(const Options& opts);
common::Status Uninstall(bool purge);

// ------------------------------------------------------------ settings

// A probe name from the host name: its first label, lower case, runs of
// other characters as one "-", at most 7 characters; "probe1" when nothing
// is left.
std::string DefaultName(std::string_view host);

// The flags laid over the settings read from config.yaml.
config::Local mergeSettings(config::Local base, const Options& opts);
// config.yaml loaded (defaults and a warning when it does not parse), then
// the flags laid over it.
config::Local mergeLocal(const Options& opts);
common::Status writeLocal(const config::Local& local);

// ------------------------------------------------------------ dialogue

// The operator's terminal, or streams standing in for it in tests.
class Terminal {
 public:
  Terminal(std::FILE* in, std::FILE* out, bool owned = false) : in_(in), out_(out), owned_(owned) {}
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // /dev/tty, or nothing when the process has no terminal.
  static std::unique_ptr<Terminal> Open();
  void Write(std::string_view text);
  // One line without its line feed (at most 4096 bytes kept); nothing at
  // end of input.
  std::optional<std::string> ReadLine();

 private:
  std::FILE* in_;
  std::FILE* out_;
  bool owned_;
};

// "Prompt [default]: " (or "Prompt: "), then the trimmed answer, or the
// default when the answer is empty.
std::string ask(Terminal& t, std::string_view prompt, std::string_view dflt);

struct Field {
  std::string_view prompt;
  std::string_view pattern;
  std::string_view hint;
  enum class Norm { Lower, Upper, None } norm;
};
extern const Field kNameField, kCountryField, kCityField, kEmailField;

// The field's value after normalisation and validation: `value` when it is
// valid, else asked on the terminal (offering `dflt`) up to 5 times.
common::Result<std::string> askField(Terminal* t, const Field& f, std::string value, std::string_view dflt);

// ------------------------------------------------------------ center

// What the center learns about the host when it enrolls or registers.
struct HostFacts {
  netinfo::Info info;
  std::vector<netinfo::Source> sources;
  std::string os;
  bool mtr = false, iperf3 = false;
};
HostFacts gatherHost(const config::Local& local);

struct Identity {
  std::string token, name, country, city, email, org;
};
// The enrollment body (with an identity) or the register body (without).
std::string hostBody(const HostFacts& host, const Identity* id);

struct TokenCheck {
  bool accepted = false;
  std::optional<config::Center> record;
  common::Error err;  // the center could not be asked
};
TokenCheck checkToken(const std::string& token, const config::Local& local);

struct Enrolled {
  std::string token;
  api::EnrollResp resp;
};
common::Result<Enrolled> enroll(Options opts, const config::Local& local, const common::Clock& clock);

// Counted enrollment attempts and the pause between them.
inline constexpr int kEnrollAttempts = 3;
inline constexpr std::chrono::seconds kEnrollPause{10};
// One pass over the centers with the identity as it stands.
using EnrollAttempt = std::function<common::Result<api::EnrollResp>(const Identity&)>;
// The attempts of an enrollment: a rate limit (429) or no answer is said and
// retried after kEnrollPause on `clock`, up to kEnrollAttempts; a taken name
// (409) is asked again on the terminal (tty may be null) without counting;
// any other refusal ends it.
common::Result<api::EnrollResp> enrollAttempts(Identity& id, Terminal* tty, const EnrollAttempt& attempt,
                                               const common::Clock& clock);

// The centers to talk to: the configured ones, else the built-in default.
std::vector<std::string> centersOf(const config::Local& local);

}  // namespace install
