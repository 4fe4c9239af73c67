# make test   installs what is missing, builds with the sanitizers and the verifier, runs every test, then make tsan
# make tsan   the USB device object's, the 7242's, the streaming, wave pin and end-to-end tests under ThreadSanitizer
#             (build/tsan)
# make build  a release build (build/release)
# make bench  the benchmarks, on a release build
# make demo   the host tool on the default device (builds the tool alone); results in out/
# make fuzz   the libFuzzer target for FUZZ_SECONDS (clang, build/fuzz)
JOBS ?= $(shell nproc)
DEBUG_DIR := build/debug
TSAN_DIR := build/tsan
# The test binaries (tests/<folder> -> test_<folder with _>) that run under ThreadSanitizer, and the ctest entries
# they run there: each binary's own entry, a shorter run of the removal cycles and, of the tools' tests, the ASIO
# sessions through the whole machine; sim_clients holds the audio engine's and the wave pin's streaming tests.
TSAN_TESTS := driver_core driver_chips_7242 driver_stream driver_asio e2e reliability tools_asio sim_clients
TSAN_ENTRIES := driver_core driver_chips_7242 driver_stream driver_asio e2e reliability_removal_tsan tools_asio sim_clients
RELEASE_DIR := build/release

.PHONY: deps test tsan build tool bench demo clean fuzz

deps:
	@bash scripts/install-deps.sh

$(DEBUG_DIR)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUSBAUDIO_SANITIZE=ON

test: deps $(DEBUG_DIR)/build.ninja
	cmake --build $(DEBUG_DIR) -j $(JOBS)
	ctest --test-dir $(DEBUG_DIR) --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory tsan JOBS=$(JOBS)

$(TSAN_DIR)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUSBAUDIO_TSAN=ON

# Only the binaries it runs are built; any report fails the run.
tsan: deps $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(addprefix test_,$(TSAN_TESTS))
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) -R '^($(subst $(eval) ,|,$(TSAN_ENTRIES)))$$'

RELEASE_CONFIGURE := cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DUSBAUDIO_TESTS=OFF \
  -DUSBAUDIO_BENCH=ON

build: deps
	$(RELEASE_CONFIGURE)
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# The host tool alone, in the same release build.
tool: deps
	$(RELEASE_CONFIGURE)
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target usbaudio-sim

# Each program's figures go to out/bench/<program>.json; the last step prints every figure beside its reference and
# writes them all to out/bench.json.
bench: build
	@mkdir -p out/bench
	@set -e; for b in $(RELEASE_DIR)/bench/bench_*; do [ -x "$$b" ] && \
	  "$$b" --benchmark_out="out/bench/$$(basename "$$b").json" --benchmark_out_format=json; done; true
	@python3 scripts/bench_table.py out/bench out/bench.json

# The main job: the default device in the simulated machine, its info view, its topology picture, and a test
# signal played through it; what comes out goes to out/. Only the tool is built for it.
demo: tool
	@mkdir -p out
	$(RELEASE_DIR)/bin/usbaudio-sim info
	$(RELEASE_DIR)/bin/usbaudio-sim info --json > out/info.json
	$(RELEASE_DIR)/bin/usbaudio-sim info --dot > out/topology.dot
	dot -Tsvg out/topology.dot -o out/topology.svg
	$(RELEASE_DIR)/bin/usbaudio-sim tone --seconds 2 out/test-signal.wav
	$(RELEASE_DIR)/bin/usbaudio-sim play --device-output out/device-received.wav out/test-signal.wav
	@echo "out/: info.json, topology.dot, topology.svg, test-signal.wav, device-received.wav"

# A libFuzzer target (FUZZ_TARGET: device, ks, settings or asio), built with clang in a directory of its own; runs
# FUZZ_SECONDS with FUZZ_WORKERS processes side by side (new inputs go to build/fuzz/corpus/<target>; copy the ones
# worth keeping into fuzz/corpus/<target>, which the tests replay).
# Every target keeps one machine for all its inputs and checks the driver's pool itself after each: what the host
# side holds from one input to the next is no leak. The schedule weighs each input by how long it runs: a device of
# thousands of controls or a capture at megahertz rates takes a hundred times a small device's run and seldom finds
# more, and every target then runs two to seven times as many inputs a second and keeps more new ones. Its
# bookkeeping doubles the time the first replay of a corpus takes (the device corpus: about a minute).
# libFuzzer starts its workers through the shell with its own arguments joined by spaces, unquoted: it is given
# only paths relative to its folder, which hold nothing of where the clone lies.
FUZZ_DIR := build/fuzz
FUZZ_TARGET ?= device
FUZZ_SECONDS ?= 300
FUZZ_WORKERS ?= 1
FUZZ_FLAGS := -detect_leaks=0 -entropic_scale_per_exec_time=1 -rss_limit_mb=4096
fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DUSBAUDIO_FUZZ=ON \
	  -DUSBAUDIO_TESTS=OFF
	cmake --build $(FUZZ_DIR) --target fuzz_$(FUZZ_TARGET) -j $(JOBS)
	@mkdir -p $(FUZZ_DIR)/corpus/$(FUZZ_TARGET)
	seeds=$$(realpath --relative-to=$(FUZZ_DIR) fuzz/corpus/$(FUZZ_TARGET)) && cd $(FUZZ_DIR) && \
	  fuzz/fuzz_$(FUZZ_TARGET) -max_total_time=$(FUZZ_SECONDS) $(FUZZ_FLAGS) \
	  -jobs=$(FUZZ_WORKERS) -workers=$(FUZZ_WORKERS) corpus/$(FUZZ_TARGET) "$$seeds"

clean:
	rm -rf build out
