# Quellan: `make run` builds and runs the agent on the bundled example;
# `make test` builds and runs every test. Each installs what it needs first:
# `make build` and `make run` the build packages (scripts/setup build), the test
# targets those and the test packages (scripts/setup test). Only a missing
# package needs root.
#
#   make build       the agent and the sink, plus the tests and benchmarks when their
#                    libraries are installed
#   make run         the demo (sink, agent, line generator); builds only those
#   make test        every test: labels unit, process and load (ctest -L to pick);
#                    the test targets and fuzz build with warnings as errors
#   make test-unit   the unit tests only (one module in-process; under a minute)
#   make bench       the benchmarks and the end-to-end harness
#   make test-asan   every test under AddressSanitizer + UBSan (build-asan/)
#   make test-tsan   every test under ThreadSanitizer (build-tsan/)
#   make fuzz        each fuzz target for FUZZ_SECONDS
#   make soak        the agent for SOAK_SECONDS under load (not part of CI)
#   make install     the agent, the sink, the unit and a configuration under PREFIX
#   make deb         the Debian package build/quellan_VERSION_ARCH.deb (a release build; no root)
#   make help        this list
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CTEST_FLAGS = --output-on-failure -j $(JOBS) --timeout 600 --no-tests=error

.PHONY: all help setup setup-build setup-test configure build run test test-unit bench clean \
	test-asan test-tsan fuzz soak install deb

all: build

help:
	@sed -n '/^BUILD/q; s/^# \{0,1\}//p' Makefile

setup:
	@bash scripts/setup all

setup-build:
	@bash scripts/setup build

setup-test:
	@bash scripts/setup test

# Configures once; again when the test libraries were missing then, so that the
# tests appear once 'scripts/setup test' has installed them, and when WERROR
# changed: the test targets build with warnings as errors (as CI does), a plain
# build or run only warns. Switching between the two rebuilds what they share.
WERROR ?= OFF
configure:
	@if [ ! -f $(BUILD)/build.ninja ]; then \
	  cmake -S . -B $(BUILD) -G Ninja -DQUELLAN_WERROR=$(WERROR) $(CMAKE_FLAGS); \
	elif grep -qs '^QUELLAN_MISSING_TEST_LIBS:INTERNAL=1' $(BUILD)/CMakeCache.txt || \
	     ! grep -qs '^QUELLAN_WERROR:BOOL=$(WERROR)$$' $(BUILD)/CMakeCache.txt; then \
	  cmake -S . -B $(BUILD) -DQUELLAN_WERROR=$(WERROR) $(CMAKE_FLAGS); \
	fi

build: setup-build
	@$(MAKE) --no-print-directory configure
	cmake --build $(BUILD) -j $(JOBS)

# The demo: sink, agent and a line generator; Ctrl-C stops all three in order.
run: setup-build
	@$(MAKE) --no-print-directory configure
	cmake --build $(BUILD) -j $(JOBS) --target quellan quellan-sink
	@bash scripts/demo $(BUILD)

test: setup
	@$(MAKE) --no-print-directory configure WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest $(CTEST_FLAGS)

# The tests that need neither the built binaries' whole process nor a loaded machine.
test-unit: setup
	@$(MAKE) --no-print-directory configure WERROR=ON
	cmake --build $(BUILD) -j $(JOBS) --target quellan_tests
	cd $(BUILD) && ctest $(CTEST_FLAGS) -L '^unit$$'

bench: setup
	@$(MAKE) --no-print-directory configure
	cmake --build $(BUILD) -j $(JOBS)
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
soak: setup-build
	@$(MAKE) --no-print-directory configure
	cmake --build $(BUILD) -j $(JOBS) --target quellan quellan-sink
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
deb: setup-build
	JOBS=$(JOBS) bash scripts/mkdeb --release build/deb build
