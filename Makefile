# Quellan: `make run` builds and runs the agent on the bundled example;
# `make test` builds and runs every test. Both install missing packages first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup build run test bench clean test-asan test-tsan fuzz soak install deb

all: build

setup:
	@bash scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The demo: sink, agent and a line generator; Ctrl-C stops all three in order.
run: build
	@bash scripts/demo $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@if [ -x bench/run ]; then bash bench/run $(BUILD); else for b in $(BUILD)/bench/*_bench; do $$b; done; fi

test-asan: setup
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DQUELLAN_SANITIZE=address -DQUELLAN_BENCH=OFF"

test-tsan: setup
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DQUELLAN_SANITIZE=thread -DQUELLAN_BENCH=OFF"

# Each fuzz target for FUZZ_SECONDS (default 60).
FUZZ_SECONDS ?= 60
fuzz: setup
	bash scripts/fuzz $(FUZZ_SECONDS)

# The agent for SOAK_SECONDS (default 600) at a high line rate, with rotations and an
# endpoint that comes and goes; RSS sampled from /proc. Not part of CI.
SOAK_SECONDS ?= 600
soak: build
	python3 scripts/soak --secs $(SOAK_SECONDS) --build $(BUILD)

clean:
	rm -rf build build-asan build-tsan build-fuzz

# The agent, the sink, the systemd unit and a starting configuration under PREFIX
# (default /usr/local; PREFIX=/usr puts the configuration in /etc); DESTDIR stages.
install: build
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

# The Debian package: a release build (Debian's hardening flags, -O2, no tests or
# benchmarks) in build/deb, packaged without root as build/quellan_VERSION_ARCH.deb and
# build/quellan-dbgsym_VERSION_ARCH.deb.
deb:
	JOBS=$(JOBS) bash scripts/mkdeb --release build/deb build
