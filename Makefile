# velto-probe: the two commands are `make demo` and `make test`.
PYTHON   ?= /usr/bin/python3
BUILD    ?= build
JOBS     ?= $(shell nproc)
WERROR   ?= ON
CMAKE_FLAGS ?=
PYTEST   = $(PYTHON) -m pytest -q -p no:cacheprovider

BENCHES  = encode client ping service asn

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
	ctest --test-dir $(BUILD) -j$(JOBS) --output-on-failure --timeout 300

system: build
	VELTO_BIN=$(abspath $(BUILD))/velto-probe $(PYTEST) tests/system tools/devcenter

test: unit system

# Sanitizer builds run the same unit and system tests.
asan:
	$(MAKE) unit system BUILD=build-asan CMAKE_FLAGS="-DVELTO_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug"

tsan:
	$(MAKE) unit system BUILD=build-tsan CMAKE_FLAGS="-DVELTO_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug"

bench: $(addprefix bench-,$(BENCHES))

bench-encode: build
	$(BUILD)/bench/bench_encode --benchmark_color=false

bench-client: build
	$(BUILD)/bench/bench_client

bench-ping: build
	$(BUILD)/bench/bench_ping

bench-service: build
	VELTO_BIN=$(abspath $(BUILD))/velto-probe $(PYTHON) bench/service_bench.py

bench-asn: build
	$(BUILD)/bench/bench_asn

# libFuzzer targets (clang, ASan+UBSan) in build-fuzz, each run for FUZZ_RUNS
# inputs starting from its seeds in tests/fuzz/corpus/<name>.
FUZZ_RUNS ?= 10000000
FUZZERS  ?= mtr_json asn_line dns_reply center_config state_file
.PHONY: fuzz
fuzz:
	CC=clang CXX=clang++ cmake -G Ninja -S . -B build-fuzz -DVELTO_FUZZ=ON -DVELTO_SANITIZE=address -DVELTO_BENCH=OFF -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
	ninja -C build-fuzz -j$(JOBS) $(addprefix fuzz_,$(FUZZERS))
	for t in $(FUZZERS); do mkdir -p build-fuzz/corpus/$$t && build-fuzz/tests/fuzz/fuzz_$$t -runs=$(FUZZ_RUNS) -print_final_stats=1 -artifact_prefix=build-fuzz/ build-fuzz/corpus/$$t tests/fuzz/corpus/$$t || exit 1; done

# The long form of the reliability tests: a 2-minute outage, 50 kills.
soak: build
	VELTO_SLOW=1 SOAK_OUTAGE_S=120 SOAK_KILLS=50 VELTO_BIN=$(abspath $(BUILD))/velto-probe $(PYTEST) tests/system/test_reliability.py

# The probe against the development center on loopback, in a private network
# namespace; DEMO_SECONDS=20 ends it by itself, otherwise Ctrl-C.
DEMO_SECONDS ?= 0
demo: build
	@$(PYTHON) tools/demo/demo.py --seconds $(DEMO_SECONDS) --binary $(BUILD)/velto-probe

clean:
	rm -rf build build-asan build-tsan build-fuzz
