# velto-probe: the two commands are `make demo` and `make test`.
PYTHON   ?= /usr/bin/python3
BUILD    ?= build
JOBS     ?= $(shell nproc)
WERROR   ?= ON
CMAKE_FLAGS ?=
PYTEST   = $(PYTHON) -m pytest -q -p no:cacheprovider --durations=12
# The tests mostly wait on real time (heartbeats, cycles, timeouts), so
# they run more at once than there are cores: the system tests on pytest
# workers that each take a whole file at a time.
TEST_WORKERS ?= 4
UNIT_JOBS ?= 4

# Releases are checked against a public key built into the program. Test
# builds trust the test key checked into tests/release, whose private half is
# checked in beside it. The release targets (release, package, deb and what
# needs them) take RELEASE_PUBKEY=<64 hex digits> of the real signing key,
# given on the command line or in the environment, or build with the test
# key only when asked with RELEASE_KEY=test: they then say so and the package
# names carry "testkey".
TEST_PUBKEY := $(shell cat tests/release/test_release_key.pub)
RELEASE_PUBKEY_ORIGIN := $(origin RELEASE_PUBKEY)
RELEASE_PUBKEY ?= $(TEST_PUBKEY)
RELEASE_KEY ?=
override CMAKE_FLAGS += -DVELTO_RELEASE_PUBKEY=$(RELEASE_PUBKEY)
# The mark of packages built with the test key, after the architecture.
KEY_MARK = $(if $(filter test,$(RELEASE_KEY)),-testkey)

BENCHES  = encode client ping service asn dashboard

.PHONY: all deps configure build test unit system asan tsan bench soak demo clean $(addprefix bench-,$(BENCHES))

all: build

deps:
	@tools/deps.sh

$(BUILD)/build.ninja:
	cmake -G Ninja -S . -B $(BUILD) -DVELTO_WERROR=$(WERROR) $(CMAKE_FLAGS)

configure: deps
	cmake -G Ninja -S . -B $(BUILD) -DVELTO_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null

build: configure
	ninja -C $(BUILD) -j$(JOBS)

unit: build
	ctest --test-dir $(BUILD) -j$(UNIT_JOBS) --output-on-failure --timeout 300

system: build
	@tools/deps.sh deb
	VELTO_BIN=$(abspath $(BUILD))/velto-probe $(PYTEST) -n $(TEST_WORKERS) --dist loadfile tests/system tools/devcenter

test: unit system

# Sanitizer builds run the same unit and system tests.
asan:
	$(MAKE) unit system BUILD=build-asan CMAKE_FLAGS="-DVELTO_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug"

tsan:
	$(MAKE) unit system BUILD=build-tsan CMAKE_FLAGS="-DVELTO_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug"

bench: $(addprefix bench-,$(BENCHES))

bench-encode: build
	ninja -C $(BUILD) bench_encode
	$(BUILD)/bench/bench_encode --benchmark_color=false

bench-client: build
	ninja -C $(BUILD) bench_client
	$(BUILD)/bench/bench_client

bench-ping: build
	ninja -C $(BUILD) bench_ping
	$(BUILD)/bench/bench_ping

bench-service: build
	VELTO_BIN=$(abspath $(BUILD))/velto-probe $(PYTHON) bench/service_bench.py

bench-asn: build
	ninja -C $(BUILD) bench_asn
	$(BUILD)/bench/bench_asn

# The development center's dashboard with 2,000 targets in headless Chromium
# (needs no C++ build): ends with targets= first_render_ms= update_ms=.
bench-dashboard: deps
	$(PYTHON) bench/dashboard_bench.py

# The kick API: forged and replayed requests, genuine kicks beside slow clients
# and beside 512 hostile connections held from 16 addresses. Last line:
# forged_per_s= accepted_forged= genuine_p99_ms= genuine_under_flood_p99_ms= open_fds=.
.PHONY: bench-kick
bench: bench-kick
bench-kick: build
	ninja -C $(BUILD) bench_kick
	$(BUILD)/bench/bench_kick

# libFuzzer targets (clang, ASan+UBSan) in build-fuzz, each run for FUZZ_RUNS
# inputs starting from its seeds in tests/fuzz/corpus/<name>.
FUZZ_RUNS ?= 10000000
FUZZERS  ?= mtr_json asn_line dns_reply center_config state_file
.PHONY: fuzz
fuzz:
	CC=clang CXX=clang++ cmake -G Ninja -S . -B build-fuzz -DVELTO_FUZZ=ON -DVELTO_SANITIZE=address -DVELTO_BENCH=OFF -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
	ninja -C build-fuzz -j$(JOBS) $(addprefix fuzz_,$(FUZZERS))
	for t in $(FUZZERS); do mkdir -p build-fuzz/corpus/$$t && build-fuzz/tests/fuzz/fuzz_$$t -runs=$(FUZZ_RUNS) -print_final_stats=1 -artifact_prefix=build-fuzz/ build-fuzz/corpus/$$t tests/fuzz/corpus/$$t || exit 1; done

# The long form of the reliability tests: a 2-minute outage, 50 kills, and
# 10 minutes of a slow mtr, a black-holed resolver and a slow center, a
# minute's outage that the log tells in a handful of lines, a 600 s
# bandwidth test under the agent daemon's watch, and a release that never
# sends a heartbeat rolled back after the real wait, and the agent daemon's
# first watchdog look 30 s after its start.
soak: build
	VELTO_SLOW=1 SOAK_OUTAGE_S=120 SOAK_KILLS=50 SOAK_SLOW_PEERS_S=600 SOAK_IPERF_S=600 VELTO_BIN=$(abspath $(BUILD))/velto-probe \
	  $(PYTEST) tests/system/test_reliability.py tests/system/test_bounded.py \
	  tests/system/test_operator.py::test_an_outage_writes_a_handful_of_lines \
	  tests/system/test_iperf.py::test_a_long_test_keeps_the_liveness_signals_going \
	  tests/system/test_update.py::test_a_release_that_never_heartbeats_rolls_back_after_the_real_wait \
	  tests/system/test_agentd.py::test_watchdog_looks_through_the_real_service_manager

# The probe against the development center on loopback, in a private network
# namespace, with the center's dashboard on the host's loopback (its URL is
# printed first); DEMO_SECONDS=20 ends it by itself, otherwise Ctrl-C.
# KEEP=1 keeps the probe's home and log afterwards.
DEMO_SECONDS ?= 0
demo: configure
	ninja -C $(BUILD) -j$(JOBS) velto-probe
	@$(PYTHON) tools/demo/demo.py --seconds $(DEMO_SECONDS) --binary $(BUILD)/velto-probe $(if $(KEEP),--keep)

# docs/dashboard.png from the picture of the demo's page that the demo test
# (tests/system/test_demo.py, part of make test) leaves in build/.
.PHONY: dashboard-shot
dashboard-shot:
	@test -f build/dashboard.png || { echo "dashboard-shot: no build/dashboard.png: run the demo test first (make test)" >&2; exit 1; }
	cp build/dashboard.png docs/dashboard.png

# The release program: the portable build with release flags in its own
# directory, checked against the oldest supported system. The same
# optimisation as the tested build (GCC 12 at -O3 warns falsely about
# std::string copies), debug information stripped by the packagers, and
# immediate binding.
#
# ARCH=arm64 builds the arm64 program instead, in build-release-arm64: the
# same flags, cross-compiled with Debian's aarch64 toolchain against an arm64
# Debian 12 root (made once, cached in build/bookworm-arm64-root).
ARCH ?= amd64

# The key check every release build starts with: refused before anything is
# built unless the key was given or the test key asked for.
.PHONY: release-key
release-key:
ifeq ($(RELEASE_KEY),test)
ifneq ($(filter command line environment,$(RELEASE_PUBKEY_ORIGIN)),)
ifneq ($(RELEASE_PUBKEY),$(TEST_PUBKEY))
	@echo "error: RELEASE_KEY=test and RELEASE_PUBKEY=<another key> contradict each other: give one of them" >&2; exit 1
endif
endif
	@echo "warning: building with the TEST release key (RELEASE_KEY=test): its private half is public, so this build installs releases anyone can sign; not for deployment" >&2
else ifneq ($(RELEASE_KEY),)
	@echo "error: RELEASE_KEY=$(RELEASE_KEY): the only value is test (the test key); a real key is given as RELEASE_PUBKEY=<64 hex digits>" >&2; exit 1
else ifeq ($(filter command line environment,$(RELEASE_PUBKEY_ORIGIN)),)
	@echo "error: no release key: pass RELEASE_PUBKEY=<64 hex digits> of the release signing key, or RELEASE_KEY=test for a build that trusts the test key (not for deployment)" >&2; exit 1
else ifeq ($(strip $(RELEASE_PUBKEY)),)
	@echo "error: RELEASE_PUBKEY is empty: the program would refuse every release; pass the 64 hex digits of the release signing key" >&2; exit 1
else ifeq ($(RELEASE_PUBKEY),$(TEST_PUBKEY))
	@echo "error: RELEASE_PUBKEY is the test key, whose private half is public: pass RELEASE_KEY=test to build a test release (not for deployment)" >&2; exit 1
else
	@:
endif

RELEASE_DIR = build-release
ARM64_DIR = build-release-arm64
ARM64_ROOT ?= build/bookworm-arm64-root
RELEASE_CMAKE = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,relro,-z,now -DVELTO_PORTABLE=ON -DVELTO_BENCH=OFF -DVELTO_FAULT_POINTS=OFF -DVELTO_REPRODUCIBLE=ON -DVELTO_SOURCE_DATE_EPOCH=$(SOURCE_DATE_EPOCH) -DVELTO_WERROR=$(WERROR) $(CMAKE_FLAGS)
RELEASE_VERSION = $(shell tr -d ' \n' <VERSION)

# Releases are reproducible: every time they stamp (the manual page's date,
# the entries of the package archives, the Debian changelog) is the time of
# the commit built, so that any checkout of it at any path gives the same
# bytes (make reproduce checks it). A tree outside git takes the time of
# VERSION.
SOURCE_DATE_EPOCH ?= $(or $(shell git log -1 --format=%ct 2>/dev/null),$(shell stat -c %Y VERSION))
RELEASE_TARGETS = release release-amd64 release-arm64 package deb release-sums test-arm64 release-check
$(RELEASE_TARGETS): export SOURCE_DATE_EPOCH := $(SOURCE_DATE_EPOCH)

# make release: the release package, the Debian package(s) and SHA256SUMS
# beside them in $(BUILD); ARCH=arm64 adds the arm64 program to the package
# and the arm64 .deb. The programs alone: make release-amd64, release-arm64.
.PHONY: release release-amd64 release-arm64 release-sums
release: package deb
	@$(MAKE) --no-print-directory release-sums

# SHA256SUMS lists the packages this release made, sorted by name; sign it
# with tools/release/sign sums --key KEY $(BUILD)/SHA256SUMS.
RELEASE_FILES = velto-probe_v$(RELEASE_VERSION)_linux$(KEY_MARK).tar.gz velto-probe_$(RELEASE_VERSION)_amd64$(KEY_MARK).deb \
  $(if $(filter arm64,$(ARCH)),velto-probe_$(RELEASE_VERSION)_arm64$(KEY_MARK).deb)
release-sums:
	@tools/release/sums.sh $(BUILD) $(RELEASE_FILES)

release-amd64: release-key deps
	cmake -G Ninja -S . -B $(RELEASE_DIR) $(RELEASE_CMAKE) >/dev/null
	ninja -C $(RELEASE_DIR) -j$(JOBS) velto-probe manpage
	$(PYTHON) tools/release/check-symbols --sources src $(RELEASE_DIR)/velto-probe

release-arm64: release-key deps
	@tools/deps.sh arm64
	@tools/release/arm64-root.sh $(abspath $(ARM64_ROOT))
	cmake -G Ninja -S . -B $(ARM64_DIR) $(RELEASE_CMAKE) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/tools/release/aarch64.cmake \
	  -DVELTO_ARM64_ROOT=$(abspath $(ARM64_ROOT)) >/dev/null
	ninja -C $(ARM64_DIR) -j$(JOBS) velto-probe manpage
	$(PYTHON) tools/release/check-symbols --sources src $(ARM64_DIR)/velto-probe

# The unit tests of the arm64 build under qemu-user (not part of `make test`):
# tests/unit/qemu-skips.txt lists those that cannot run there, and why.
.PHONY: test-arm64
test-arm64: release-arm64
	ninja -C $(ARM64_DIR) -j$(JOBS)
	@tools/release/test-arm64.sh $(ARM64_DIR) tests/unit/qemu-skips.txt

# The release package build/velto-probe_v<version>_linux.tar.gz from the
# release build (velto-probe_v<version>_linux-testkey.tar.gz with
# RELEASE_KEY=test), with the arm64 program beside the amd64 one when it was
# built (ARCH=arm64 here builds both); sign it with
# tools/release/sign meta --key KEY.pem PACKAGE.
.PHONY: package
package: release-amd64 $(if $(filter arm64,$(ARCH)),release-arm64)
	@mkdir -p $(BUILD)
	@RELEASE_KEY=$(RELEASE_KEY) ARM64_ROOT=$(abspath $(ARM64_ROOT)) tools/release/package.sh $(RELEASE_DIR) $(BUILD) $(ARM64_DIR)

clean:
	rm -rf build build-asan build-tsan build-fuzz build-release build-release-arm64 build-deb

# The kick API's request handling is fuzzed with the others (after the
# default list above, so that FUZZERS=... on the command line still wins).
FUZZERS += kick_request

# The firewall's address sets and ruleset text.
FUZZERS += firewall_sets

# The Debian package build/velto-probe_<version>_amd64.deb (debhelper,
# lintian-clean) from the release build (velto-probe_<version>_amd64-testkey.deb
# with RELEASE_KEY=test); ARCH=arm64 adds build/velto-probe_<version>_arm64.deb
# from the cross build.
.PHONY: deb
deb: release-amd64 $(if $(filter arm64,$(ARCH)),release-arm64)
	@tools/deps.sh deb
	@mkdir -p $(BUILD)
	@RELEASE_KEY=$(RELEASE_KEY) tools/deb/build.sh $(RELEASE_DIR) $(BUILD) amd64
	@if [ "$(ARCH)" = arm64 ]; then RELEASE_KEY=$(RELEASE_KEY) tools/deb/build.sh $(ARM64_DIR) $(BUILD) arm64; fi

# The release on Debian 13: a debootstrap root (cached in build/trixie-root)
# with only the runtime packages; inside it, in private mount and network
# namespaces, the release program's version, diag and one service cycle
# against the development center, then the .deb installed and removed. When
# the arm64 program was built, its unit tests under qemu-user follow.
#
# Before that, SHA256SUMS must carry a good signature of the release key
# (RELEASE_KEY=test signs it with the test key here) and name the packages'
# true digests; after it, the walk-through of docs/releases.md runs as
# written in a sandbox, and make reproduce builds the release twice more and
# compares.
.PHONY: release-check
release-check: release
	@tools/deps.sh check
	@if [ "$(RELEASE_KEY)" = test ]; then tools/release/sign sums --key tests/release/test_release_key.pem $(BUILD)/SHA256SUMS; fi
	@tools/release/sign verify --pubkey $(RELEASE_PUBKEY) $(BUILD)/SHA256SUMS
	@tools/release/release-check.sh build-release $(BUILD)/velto-probe_$(RELEASE_VERSION)_amd64$(KEY_MARK).deb
	@if [ -e $(ARM64_DIR)/velto-probe ]; then $(MAKE) --no-print-directory test-arm64; \
	 else echo "release-check: no arm64 build ($(ARM64_DIR)); make release ARCH=arm64 adds its tests"; fi
	@if [ "$(RELEASE_KEY)" = test ]; then VELTO_WALKTHROUGH=1 $(PYTEST) tests/system/test_walkthrough.py; \
	 else echo "release-check: the walk-through of docs/releases.md runs with RELEASE_KEY=test"; fi
	@$(MAKE) --no-print-directory reproduce

# Builds the release twice, in two fresh clones of the commit checked out
# here (at paths of different lengths, under umask 022 and 077, the second
# under a clock moved by faketime), and compares every artefact byte for
# byte: the programs, the manual page, the packages and SHA256SUMS. A
# difference names the first file that differs (diffoscope shows how).
# ARCH=arm64 compares the arm64 program and .deb too. REPRO_DIR keeps the
# clones (default: a temporary directory, removed after a success);
# REPRO_MAKE is the make command run in each clone.
REPRO_DIR ?=
REPRO_MAKE ?= make
.PHONY: reproduce
reproduce: release-key
	@tools/deps.sh deb
	@tools/deps.sh repro
	@if [ "$(ARCH)" = arm64 ]; then tools/deps.sh arm64 && tools/release/arm64-root.sh $(abspath $(ARM64_ROOT)); fi
	@REPRO_DIR=$(REPRO_DIR) REPRO_MAKE="$(REPRO_MAKE)" ARM64_ROOT=$(abspath $(ARM64_ROOT)) tools/release/reproduce.sh $(ARCH) \
	  $(if $(filter test,$(RELEASE_KEY)),RELEASE_KEY=test,RELEASE_PUBKEY=$(RELEASE_PUBKEY))
