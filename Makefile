# Front door of the project. `make demo` and `make check` do all set-up on a fresh Debian machine.
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_GEN ?= -DKALDRIX_WERROR=ON
CTEST     = ctest --output-on-failure -j $(JOBS)
STAGE     = scripts/stage

.PHONY: all deps build demo check check-native check-asan check-tsan check-armhf check-fuzz \
        armhf bench fuzz fuzz-long clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B build $(CMAKE_GEN) >/dev/null
	@cmake --build build -j $(JOBS)

demo: build
	@./build/kaldrix-probe --rounds 1 --report summary --log build/demo-driver.log
	@echo "(the driver's own diagnostic lines are in build/demo-driver.log)"

check: deps
	@scripts/install-deps armhf fuzz
	@$(STAGE) native $(MAKE) --no-print-directory check-native
	@$(STAGE) valgrind scripts/valgrind-plugin build
	@$(STAGE) asan+ubsan $(MAKE) --no-print-directory check-asan
	@$(STAGE) tsan $(MAKE) --no-print-directory check-tsan
	@$(STAGE) armhf $(MAKE) --no-print-directory check-armhf
	@$(STAGE) fuzz $(MAKE) --no-print-directory check-fuzz
	@echo "make check: all stages passed"

check-native:
	cmake -S . -B build $(CMAKE_GEN) >/dev/null
	cmake --build build -j $(JOBS)
	cd build && $(CTEST)

check-asan:
	cmake -S . -B build-asan $(CMAKE_GEN) -DKALDRIX_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 $(CTEST)

check-tsan:
	cmake -S . -B build-tsan $(CMAKE_GEN) -DKALDRIX_SANITIZE=thread -DKALDRIX_TOOLS=OFF >/dev/null
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 KALDRIX_STRESS_SECONDS=$${KALDRIX_STRESS_SECONDS:-12} $(CTEST) -L concurrency --no-tests=error

armhf: deps
	@scripts/install-deps armhf
	cmake -S . -B build-armhf $(CMAKE_GEN) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake >/dev/null
	cmake --build build-armhf -j $(JOBS)

check-armhf: armhf
	cd build-armhf && $(CTEST) -LE native-only

check-fuzz:
	@if [ -f fuzz/CMakeLists.txt ]; then \
	  CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_GEN) -DKALDRIX_FUZZ=ON -DKALDRIX_TESTS=OFF -DKALDRIX_TOOLS=OFF >/dev/null && \
	  cmake --build build-fuzz -j $(JOBS) && scripts/run-fuzz build-fuzz $${FUZZ_SECONDS:-20}; \
	else echo "no fuzz targets"; fi

fuzz: deps
	@scripts/install-deps fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_GEN) -DKALDRIX_FUZZ=ON -DKALDRIX_TESTS=OFF -DKALDRIX_TOOLS=OFF >/dev/null
	cmake --build build-fuzz -j $(JOBS)
	scripts/run-fuzz build-fuzz $${FUZZ_SECONDS:-600}

# All fuzz targets on all cores (or FUZZ_JOBS) for FUZZ_MINUTES; FUZZ_RUNS stops a target there.
fuzz-long: deps
	@scripts/install-deps fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_GEN) -DKALDRIX_FUZZ=ON -DKALDRIX_TESTS=OFF -DKALDRIX_TOOLS=OFF >/dev/null
	cmake --build build-fuzz -j $(JOBS)
	scripts/fuzz-long build-fuzz $${FUZZ_MINUTES:-60} $${FUZZ_JOBS:-$(JOBS)} $${FUZZ_RUNS:-0}

bench: deps
	cmake -S . -B build $(CMAKE_GEN) -DKALDRIX_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build -j $(JOBS)
	@if [ -x bench/run ]; then bench/run build; else echo "no benchmarks yet"; fi

clean:
	rm -rf build build-asan build-tsan build-armhf build-fuzz
