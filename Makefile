# Set-up, build and test entry points. Every target first installs what is
# missing (scripts/install-deps is quick when nothing is).
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CTEST_FLAGS ?= --output-on-failure -j$(JOBS) --timeout 600
# Targets the thread-sanitizer pass builds and the label it runs.
TSAN_TARGETS ?= sched_test enc_test dec_test mux_thread_test filter_test demux_test graph_print_test
TSAN_LABEL ?= sched|enc|dec|filter|graphprint
FUZZ_RUNS ?= 1000000
# make install: the programs, the manual pages and the completion under
# PREFIX (DESTDIR, when set, is put in front of every path).
PREFIX ?= /usr/local

.PHONY: all deps build install demo test test-asan test-tsan test-arm64 fuzz bench format mutate clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j$(JOBS)

install: build
	@DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

demo: build
	@scripts/demo build

test: build
	@cd build && ctest $(CTEST_FLAGS)

test-asan: deps
	@cmake -S . -B build-asan -DSANITIZE=address -DBUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-asan -j$(JOBS)
	@cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizer/lsan.supp:print_suppressions=0 \
	  ctest $(CTEST_FLAGS)

test-tsan: deps
	@cmake -S . -B build-tsan -DSANITIZE=thread -DBUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-tsan -j$(JOBS) --target $(TSAN_TARGETS)
	@cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/sanitizer/tsan.supp ctest $(CTEST_FLAGS) -L '$(TSAN_LABEL)'

# The aarch64 cross build in build-arm64/ (cmake/toolchain-aarch64-linux.cmake),
# its tests run through user-mode emulation.
test-arm64:
	@scripts/install-deps --arm64
	@cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-aarch64-linux.cmake \
	  -DBUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-arm64 -j$(JOBS)
	@cd build-arm64 && ctest $(CTEST_FLAGS)

fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -DFUZZ=ON -DBUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-fuzz -j$(JOBS) --target fuzz_targets
	@scripts/run-fuzzers build-fuzz $(FUZZ_RUNS)

bench: build
	@scripts/run-benchmarks build

# Robustness sweep: MUTATIONS seeded mutations of made WMA files through the
# sanitizer build of corvel.
MUTATIONS ?= 2000
mutate: deps
	@scripts/mutate-inputs build-asan $(MUTATIONS)

# Formats every C++ source of the project with the tree's .clang-format.
format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz build-arm64
