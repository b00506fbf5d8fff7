// Local settings (config.yaml) and the token (secrets.env): reading,
// defaults and checks.
#include "config/local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <openssl/sha.h>
#include <yaml-cpp/yaml.h>

#include "common/gofmt.h"
#include "config/paths.h"

#ifndef VELTO_DEFAULT_CENTER
// Builds the probe's local settings from YAML text, renders a commented settings file, and loads
// and saves the token. All parsing runs through ParsePartialLocal: decode lays the file's values
// over the defaults, then settle applies the rules for absent and zero ones. ParseLocal and
// LoadLocal turn its error into a failure, while the partial forms return the error together with
// the settings read. The token is taken from the environment first and from the secrets file
// second, and is replaced through a temporary file and a rename.
#define VELTO_DEFAULT_CENTER "https://center.veltonet.example"
#endif

namespace config {

std::string_view DefaultCenter() { return VELTO_DEFAULT_CENTER; }

Local DefaultLocal() {
  Local l;
  l.Centers = {std::string(DefaultCenter())};
  return l;
}

namespace {

// Serves error texts only. Node types do not tell numbers from text, so a scalar such as 12 is
// labelled "!!str" as well.
std::string tagOf(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Map: return "!!map";
    default: return "!!str";
  }
}

// Decodes one YAML value into a typed destination, keeping the first error.
class Decoder {
 public:
  // Doubles as the failure flag: empty means every read so far went well. Reads after a failure
  // still run and still store good values; only the message stays that of the first.
  common::Error err;

  void fail(const YAML::Node& n, std::string_view into) {
    if (err) return;
    std::string val = n.IsScalar() ? " `" + n.Scalar() + "`" : "";
    err = common::Errf("line {}: cannot unmarshal {}{} into {}", n.Mark().line + 1, tagOf(n), val, into);
  }

  void str(const YAML::Node& n, std::string& out) {
    // An absent or null value leaves `out` untouched, which is how the defaults already in it
    // survive. The other readers follow the same rule.
    if (!n || n.IsNull()) return;
    if (!n.IsScalar()) return fail(n, "string");
    out = n.Scalar();
  }
  template <class I>
  void integer(const YAML::Node& n, I& out) {
    if (!n || n.IsNull()) return;
    // Decoded into a temporary first, so a failed conversion cannot disturb the value in `out`.
    I v{};
    if (!n.IsScalar() || !YAML::convert<I>::decode(n, v)) return fail(n, "int");
    out = v;
  }
  // Returns true only when a value was stored; absent, null and unreadable values all give false.
  bool boolean(const YAML::Node& n, bool& out) {
    if (!n || n.IsNull()) return false;
    bool v{};
    if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v)) {
      fail(n, "bool");
      return false;
    }
    out = v;
    return true;
  }
  void strings(const YAML::Node& n, std::vector<std::string>& out) {
    if (!n || n.IsNull()) return;
    if (!n.IsSequence()) return fail(n, "[]string");
    std::vector<std::string> items;
    for (const auto& item : n) {
      // Declared anew for each item, so a null entry becomes an empty string and not a repeat of
      // the one before.
      std::string s;
      str(item, s);
      items.push_back(std::move(s));
    }
    out = std::move(items);
  }
  template <class I>
  void ints(const YAML::Node& n, std::vector<I>& out) {
    if (!n || n.IsNull()) return;
    if (!n.IsSequence()) return fail(n, "[]int");
    std::vector<I> items;
    for (const auto& item : n) {
      I v{};
      integer(item, v);
      items.push_back(v);
    }
    out = std::move(items);
  }
};

// Every key the file may hold; anything else is most likely a typo that
// would silently leave a setting at its default.
const char* const kTopKeys[] = {"centers", "center", "local_port", "ssh_port", "firewall_managed", "extra_inbound", "sources"};
const char* const kSourceKeys[] = {"primary", "extra", "exclude"};

// N is deduced from the array, so a key added to either list is found with no count to keep in
// step.
template <size_t N>
bool known(const char* const (&keys)[N], const std::string& key) {
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// The keys no setting reads, in file order; those under "sources" prefixed.
std::vector<std::string> unknownKeys(const YAML::Node& doc) {
  std::vector<std::string> out;
  for (const auto& kv : doc) {
    // A key that is itself a list or map has no text and is listed as "?".
    std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "?";
    if (!known(kTopKeys, key)) out.push_back(key);
    // A "sources" that is not a map is passed over here because decode reports it as an error.
    if (key != "sources" || !kv.second.IsMap()) continue;
    for (const auto& sub : kv.second) {
      std::string skey = sub.first.IsScalar() ? sub.first.Scalar() : "?";
      if (!known(kSourceKeys, skey)) out.push_back("sources." + skey);
    }
  }
  return out;
}

std::string trimCenter(std::string_view c) {
  // Spaces go first, because a trailing space would hide the slashes from the loop: " a// " gives
  // "a".
  std::string_view t = common::TrimSpace(c);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

// Decodes the settings the map `doc` gives into `l`, up to the first one that
// does not read.
common::Status decode(const YAML::Node& doc, Local& l) {
  Decoder d;
  try {
    d.strings(doc["centers"], l.Centers);
    d.integer(doc["local_port"], l.LocalPort);
    d.integer(doc["ssh_port"], l.SSHPort);
    d.boolean(doc["firewall_managed"], l.FirewallManaged);
    d.ints(doc["extra_inbound"], l.ExtraInbound);
    // An empty `sources:` reads as null and counts as absent; a list or plain text there is an
    // error.
    if (auto src = doc["sources"]; src && !src.IsNull()) {
      if (!src.IsMap()) {
        d.fail(src, "config.Sources");
      } else {
        d.str(src["primary"], l.Sources.Primary);
        d.strings(src["extra"], l.Sources.Extra);
        d.strings(src["exclude"], l.Sources.Exclude);
      }
    }
  } catch (const YAML::Exception& e) {
    // The exception skips the remaining reads, but an error noted before it is the one reported.
    if (!d.err) d.err = common::Errf("line {}: {}", e.mark.line + 1, e.msg);
  }
  if (d.err) return common::Fail(d.err);
  return common::Ok();
}

// The rules over decoded settings: the defaults that absent or zero values
// stand for, and centers without trailing slashes.
void settle(const YAML::Node& doc, Local& l) {
  // For the ports 0 can stand for "not set", but false is a real choice here, so the key's
  // presence is tested instead of the value.
  if (!doc["firewall_managed"]) l.FirewallManaged = true;
  // A file that names its center with the single key "center" means it
  // whenever it gives no list of centers (absent, null or empty).
  if (auto list = doc["centers"]; !list || list.IsNull()) l.Centers.clear();
  if (l.Centers.empty()) {
    std::string single;
    if (auto c = doc["center"]; c && c.IsScalar()) single = c.Scalar();
    l.Centers = {single.empty() ? std::string(DefaultCenter()) : single};
  }
  // Runs after the fallback so that the single "center" and the built-in default are trimmed too.
  for (auto& c : l.Centers) c = trimCenter(c);
  if (l.LocalPort == 0) l.LocalPort = 8710;
  if (l.SSHPort == 0) l.SSHPort = 22;
}

}  // namespace

PartialLocal ParsePartialLocal(std::string_view text) {
  // Starting from the defaults means that even the earliest return hands back a filled record.
  PartialLocal res{DefaultLocal(), {}};
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    res.err = common::Errf("config.yaml: yaml: line {}: {}", e.mark.line + 1, e.msg);
    return res;
  }
  // Empty text, or text with nothing but comments, loads as null. As an empty map it goes on to
  // settle and yields the defaults, not an error.
  if (doc.IsNull() || !doc.IsDefined()) doc = YAML::Node(YAML::NodeType::Map);
  if (!doc.IsMap()) {
    Decoder d;
    // Borrows the Decoder for its wording: a list at the top level gives "cannot unmarshal !!seq
    // into map[string]interface {}".
    d.fail(doc, "map[string]interface {}");
    res.err = d.err.Wrap("config.yaml");
    return res;
  }
  if (auto st = decode(doc, res.asFarAsRead); !st) {
    // This return skips settle, so settings that come with an error may still hold a port of 0 or
    // a center with trailing slashes.
    res.err = st.error().Wrap("config.yaml");
    return res;
  }
  settle(doc, res.asFarAsRead);
  return res;
}

common::Result<Local> ParseLocal(std::string_view yaml) {
  auto read = ParsePartialLocal(yaml);
  if (read.err) return common::Fail(read.err);
  return std::move(read.asFarAsRead);
}

std::vector<std::string> UnknownLocalKeys(std::string_view yaml) {
  try {
    YAML::Node doc = YAML::Load(std::string(yaml));
    return doc.IsMap() ? unknownKeys(doc) : std::vector<std::string>{};
  } catch (const YAML::Exception&) {
    // Text that does not load has no keys to list; ParseLocal is where that error is reported.
    return {};
  }
}

PartialLocal LoadPartialLocal() {
  auto content = ReadFile(ConfigYAML());
  if (!content) {
    // access is asked again to get a fresh errno. Only a file that does not exist means plain
    // defaults; one that exists but cannot be read keeps its error, so it is not mistaken for an
    // absent one.
    if (access(ConfigYAML().c_str(), F_OK) != 0 && errno == ENOENT) return {DefaultLocal(), {}};
    return {DefaultLocal(), content.error()};
  }
  return ParsePartialLocal(*content);
}

common::Result<Local> LoadLocal() {
  auto read = LoadPartialLocal();
  if (read.err) return common::Fail(read.err);
  return std::move(read.asFarAsRead);
}

namespace {
template <class T, class F>
std::string bracketList(const std::vector<T>& items, F render) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += ", ";
    s += render(items[i]);
  }
  return s + "]";
}
}  // namespace

// The keys written here must also stand in kTopKeys and kSourceKeys, otherwise UnknownLocalKeys
// would report them in a file this function rendered.
std::string RenderLocal(const std::vector<std::string>& centers, int localPort, int sshPort,
                        bool firewallManaged, const std::vector<int64_t>& extraInbound,
                        std::string_view primary, const std::vector<std::string>& extra,
                        const std::vector<std::string>& exclude) {
  std::string centersText;
  if (centers.empty()) {
    centersText = fmt::format("  - {}", DefaultCenter());
  } else {
    for (size_t i = 0; i < centers.size(); ++i) {
      if (i) centersText += "\n";
      centersText += "  - " + centers[i];
    }
  }
  auto quote = [](const std::string& s) { return common::Quote(s); };
  auto num = [](int64_t v) { return std::to_string(v); };
  const std::pair<std::string, std::string_view> settings[] = {
      {fmt::format("local_port: {}", localPort), "kick API (only from center IPs, see firewall)"},
      {fmt::format("ssh_port: {}", sshPort), "stays open in the base nftables rules"},
      {fmt::format("firewall_managed: {}", firewallManaged ? "true" : "false"),
       "false — the probe never touches /etc/nftables.conf"},
      {"extra_inbound: " + bracketList(extraInbound, num),
       "TCP ports of other services on this host to keep open, e.g. [80, 443]"},
      {"sources:", "IPv4 source addresses; empty = auto-detect (all global IPv4 on interfaces)"},
      {"  primary: " + common::Quote(primary),
       "main address: all scheduled measurements; empty = default-route address / first"},
      {"  extra: " + bracketList(extra, quote), "additional addresses; empty = auto-detected minus primary"},
      {"  exclude: " + bracketList(exclude, quote), "addresses never to use"},
  };
  // The comments share one column, pushed right as far as the longest value
  // needs.
  size_t column = 35;
  // The + 1 keeps at least one space before the "#", which YAML needs to see a comment, and keeps
  // the subtraction below from wrapping. "local_port: 8710" has 16 characters: it gets 19 spaces
  // at column 35, and 25 when a 40-character setting moves the column to 41.
  for (const auto& [setting, _] : settings) column = std::max(column, setting.size() + 1);
  std::string out =
      "# velto-probe local settings (token lives in secrets.env). Everything else comes from the center.\n"
      "centers:\n" +
      centersText + "\n";
  for (const auto& [setting, comment] : settings)
    out += fmt::format("{}{}# {}\n", setting, std::string(column - setting.size(), ' '), comment);
  return out;
}

std::string LoadToken() {
  // A variable that is set but empty counts as unset, and the file is read.
  if (const char* env = std::getenv("PROBE_TOKEN"); env && *env) return env;
  auto content = ReadFile(SecretsEnv());
  if (!content) return "";
  std::string_view rest = *content;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = common::TrimSpace(rest.substr(0, nl));
    // On a last line without a newline, `nl + 1` would wrap to 0 and the same text would be read
    // forever; the empty view ends the loop instead.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    constexpr std::string_view kPrefix = "PROBE_TOKEN=";
    // The first line with the prefix decides, even when its value is empty; later ones are not
    // looked at.
    if (line.substr(0, kPrefix.size()) != kPrefix) continue;
    std::string_view v = line.substr(kPrefix.size());
    // Quotes and spaces are removed one character at a time from both ends without being matched
    // as pairs, so "'abc' " gives "abc".
    auto strip = [](char c) { return c == '"' || c == '\'' || c == ' '; };
    while (!v.empty() && strip(v.front())) v.remove_prefix(1);
    while (!v.empty() && strip(v.back())) v.remove_suffix(1);
    return std::string(v);
  }
  return "";
}

common::Status SaveToken(std::string_view token) {
  const std::string path = SecretsEnv();
  const std::string tmp = path + ".tmp";
  std::string body = "PROBE_TOKEN=" + std::string(token) + "\n";
  ::unlink(tmp.c_str());
  // O_EXCL fails when the path exists, which is why a leftover temporary file is unlinked first.
  // Creating it with 0600 means the token is at no moment in a file that others can read.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return common::Fail(common::ErrnoError("open " + tmp, errno));
  // Starts as ok and holds the first failure. Each later step runs only while it is ok, except
  // close, which must happen either way.
  common::Status st;
  // The umask may have taken bits away from the mode given to open; this sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) st = common::Fail(common::ErrnoError("chmod " + tmp, errno));
  std::string_view rest = body;
  while (st && !rest.empty()) {
    // write may take fewer bytes than offered, so the loop goes on with what is left; an
    // interrupted call is simply repeated.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      st = common::Fail(common::ErrnoError("write " + tmp, errno));
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Must come before the rename; otherwise a crash could leave the final name on a file whose
  // contents never reached the disk.
  if (st && ::fsync(fd) != 0) st = common::Fail(common::ErrnoError("fsync " + tmp, errno));
  ::close(fd);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0)
    st = common::Fail(common::ErrnoError("rename " + tmp, errno));
  // On failure the copy of the token is removed, and the file at `path` is still the previous one.
  if (!st) ::unlink(tmp.c_str());
  return st;
}

std::string KickKey(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    // High half first, so the byte 0xAF becomes "af" and the 32 digest bytes give 64 lower-case
    // characters.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace config
