# make test   installs what is missing, builds with the sanitizers and the verifier, runs every test
# make build  a release build (build/release)
# make bench  the benchmarks, on a release build
JOBS ?= $(shell nproc)
DEBUG_DIR := build/debug
RELEASE_DIR := build/release

.PHONY: deps test build bench demo clean

deps:
	@bash scripts/install-deps.sh

$(DEBUG_DIR)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUSBAUDIO_SANITIZE=ON

test: deps $(DEBUG_DIR)/build.ninja
	cmake --build $(DEBUG_DIR) -j $(JOBS)
	ctest --test-dir $(DEBUG_DIR) --output-on-failure -j $(JOBS)

build: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DUSBAUDIO_TESTS=OFF -DUSBAUDIO_BENCH=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS)

bench: build
	@set -e; for b in $(RELEASE_DIR)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true

demo:
	@echo "make demo arrives with the host tool; for now, make test runs the system in its simulated machine."
	@exit 2

clean:
	rm -rf build
