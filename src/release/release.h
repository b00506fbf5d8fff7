// Releases: proving that a package is the maker's file, fetching it with
// resumption, unpacking it safely, and installing it with rollback.
//
// Verify checks size, SHA-256 and an Ed25519 signature over
// "<version>:<lower-case sha256>" against the key built into the program
// (the build setting VELTO_RELEASE_PUBKEY; a build without it refuses every
// release). Download resumes a partial file with a Range request. Extract
// unpacks a gzip tar under its one top directory "velto-probe" into a
// staging directory, refusing anything that would land outside it, and
// within a bounded size and entry count. Apply swaps the managed entries of
// the home directory, restarts the service and rolls back when it sends no
// heartbeat; FetchAndInstall is the whole chain from the center's meta.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "common/cancel.h"
#include "common/clock.h"
#include "common/result.h"

namespace release {

// ---------------------------------------------------------------- verification

// The release key compiled in (64 hex digits), empty when the build has none.
std::string_view BuiltinKey();
// Whether that key is the test key, whose private half is public: such a
// build installs releases anyone can sign, and says so.
bool BuiltWithTestKey();
inline constexpr std::string_view kTestKeyNotice = "built with the test release key: not for deployment";

// The file's SHA-256 as 64 lower-case hex digits.
common::Result<std::string> Sha256File(const std::string& path);

// Ed25519 over "<version>:<lower-case digest>" with the hex public key.
common::Status VerifySignature(std::string_view version, std::string_view digest,
                               std::string_view signature, std::string_view pubkeyHex);

// Size (when the meta gives one), digest and signature of a downloaded file;
// the key is the built-in one unless given.
common::Status Verify(const std::string& path, const api::Meta& meta);
common::Status Verify(const std::string& path, const api::Meta& meta, std::string_view pubkeyHex);

// ---------------------------------------------------------------- download

// Most bytes a download writes: a meta with a larger size is refused, and
// one without a size cannot make a server fill the disk.
inline constexpr int64_t kMaxDownload = int64_t{1} << 30;

// Test-only trust for an HTTPS center; plain HTTP needs nothing.
struct DownloadOptions {
  api::TrustForTest trust;
  std::chrono::milliseconds timeout{900'000};
  // The most a download may write, whatever the meta says.
  int64_t maxBytes = kMaxDownload;
};

// Fetches from url, else from apiURL (empty ones skipped).
common::Status Download(const common::Ctx& ctx, std::string_view url, std::string_view apiURL,
                        const std::string& dest, int64_t size, const DownloadOptions& opt = {});
// One attempt at one address, resuming a partial file.
common::Status download(const common::Ctx& ctx, std::string_view url, const std::string& dest,
                        int64_t size, const DownloadOptions& opt = {});

// ---------------------------------------------------------------- extraction

struct ExtractLimits {
  int64_t maxBytes;   // content bytes of all entries together
  int64_t maxEntries; // entries of the archive
};
// The build's bounds (VELTO_EXTRACT_MAX_BYTES, 1 GiB; 10000 entries).
ExtractLimits DefaultExtractLimits();

// Empties target and unpacks the package's top directory into it.
common::Status Extract(const std::string& archive, const std::string& target);
common::Status Extract(const std::string& archive, const std::string& target,
                       const ExtractLimits& limits);

// ---------------------------------------------------------------- installation

// The names in the home directory that belong to a release, in order.
const std::vector<std::string>& ManagedEntries();

// Where installation writes system files; tests point it elsewhere only
// through a private mount namespace, never by changing these.
inline constexpr std::string_view kUnitDir = "/etc/systemd/system";
inline constexpr std::string_view kSysctlFile = "/etc/sysctl.d/90-velto.conf";

// Units and kernel settings of the release installed in home.
common::Status InstallSystemFiles(const std::string& home);

// Installs the staged release; returns the installed version. The started
// release has kHeartbeatWait on `clock` to send its first heartbeat, else
// the previous one is put back.
common::Result<std::string> Apply(const std::string& home, const std::string& staging, std::string_view requested,
                                  const common::Clock& clock);

// How long a started release has to send its first heartbeat.
inline constexpr std::chrono::seconds kHeartbeatWait{30};
// True once the heartbeat file was modified after start (Unix seconds)
// and, when fromNew is given, it says the heartbeat is the new release's;
// looked at every second on `clock` for `limit`.
bool waitHeartbeat(double start, std::chrono::seconds limit, const common::Clock& clock,
                   const std::function<bool()>& fromNew = {});
// Whether the service holding the home's run lock (data/run.lock, with its
// pid) runs the program now in the home, <home>/velto-probe: a process of
// the release that was set aside runs a file now in .prev.
bool ReleaseRuns(const std::string& home);
// The outcome records: update_failed.json, and last_update.json (which
// clears an earlier failure). A record that cannot be written is logged and
// returned.
common::Status RecordFailure(std::string_view reason, std::string_view version);
common::Status RecordSuccess(std::string_view from, std::string_view to);
// Keeps the newest `keep` data.bak-* copies.
void pruneBackups(const std::string& home, int keep);
// Has systemd (or a detached shell) restart velto-agentd after `seconds`.
void RestartAgentdLater(int seconds);

// Orders release versions: dotted numbers compared as numbers, a part that
// is not a number (or a suffix like "-rc1") as text; a version with a
// suffix comes before the same one without. <0, 0 or >0.
int CompareVersions(std::string_view a, std::string_view b);
// Whether the meta the center gave may be installed: a requested version
// (empty or "latest" asks for the latest) must be exactly the one offered,
// so that a signed release of another version is never installed in its
// place; the latest may not be older than the running version unless forced.
// Its size must fit the download cap.
common::Status CheckMeta(const api::Meta& meta, std::string_view requested, std::string_view running, bool force);

// Meta, download, verification, extraction, Apply.
common::Result<std::string> FetchAndInstall(const common::Ctx& ctx, const std::vector<std::string>& centers,
                                            std::string_view version, bool force, const common::Clock& clock);

// Text from a center as a log line may show it: unchanged when it is plain
// printable ASCII, quoted with escapes otherwise.
std::string ForLog(std::string_view s);

// "velto-probe_v<version>_linux.tar.gz"; refuses a version that cannot be a
// file name.
common::Result<std::string> PackageName(std::string_view version);

}  // namespace release
