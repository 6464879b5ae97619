# Thin front of the CMake build. `make run` installs and builds only what
# running takes (no tests, no benchmark: -DVELORA_TESTS=OFF); `make test`
# and `make build` install and build everything. Each installs what is
# missing first, so it works on a fresh Debian machine.
BUILD ?= build
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory

.PHONY: all deps deps-run build build-run run test bench fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh test

deps-run:
	@bash scripts/install-deps.sh run

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DVELORA_TESTS=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-run: deps-run
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DVELORA_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build-run
	@bash scripts/run.sh

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: build
	@$(BUILD)/board/bench/velora-bench

# Each fuzz target for FUZZ_SECONDS (default 60) in a clang build of its own
# (build-fuzz); scripts/fuzz.sh says what each one found.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz:
	@bash scripts/install-deps.sh --fuzz
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DVELORA_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target velora-fuzzers
	@bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
