# Front door of the project. `make demo` and `make check` do all set-up on a fresh Debian machine.
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_GEN ?= -DKALDRIX_WERROR=ON
CTEST     = ctest --output-on-failure -j $(JOBS)
STAGE     = scripts/stage
# Debian 11 armhf userland, made from its packages, for the build that proves an older box.
SYSROOT_DEBIAN11 ?= $(CURDIR)/build-sysroot/debian11
# Debian 11 amd64 userland, for the packages of a PC one release older than the build machine.
SYSROOT_DEBIAN11_AMD64 ?= $(CURDIR)/build-sysroot/debian11-amd64
# Runs the symbol-version test of build tree $(1) and prints what its kaldrix.so needs.
SYMBOL_VERSIONS = ctest --test-dir $(1) -R '^plugin\.symbol_versions$$' -V >$(1)/symbol-versions.log || \
                  { cat $(1)/symbol-versions.log; exit 1; }; \
                  sed -n 's|^.*-- \(kaldrix\.so needs .*\)$$|$(1)/\1|p' $(1)/symbol-versions.log

.PHONY: all deps build demo check check-native check-asan check-tsan check-armhf check-fuzz \
        armhf armhf-debian11 check-armhf-debian11 bench fuzz fuzz-long clean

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
	@scripts/install-deps armhf fuzz agent deb
	@$(STAGE) native $(MAKE) --no-print-directory check-native
	@$(STAGE) valgrind scripts/valgrind-plugin build
	@$(STAGE) asan+ubsan $(MAKE) --no-print-directory check-asan
	@$(STAGE) tsan $(MAKE) --no-print-directory check-tsan
	@$(STAGE) armhf $(MAKE) --no-print-directory check-armhf
	@$(STAGE) armhf-debian11 $(MAKE) --no-print-directory check-armhf-debian11
	@$(STAGE) packages $(MAKE) --no-print-directory check-packages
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
	@# kaldrix-agent as a whole, its bus and HTTP threads built with the sanitizer: a short run.
	cmake -S . -B build-tsan-agent $(CMAKE_GEN) -DKALDRIX_SANITIZE=thread >/dev/null
	cmake --build build-tsan-agent -j $(JOBS) --target agent_bus_test agent_run_test agent_write_test
	cd build-tsan-agent && KALDRIX_AGENT_ROUNDS=50 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(CTEST) -L agent-tsan --no-tests=error

armhf: deps
	@scripts/install-deps armhf
	cmake -S . -B build-armhf $(CMAKE_GEN) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake >/dev/null
	cmake --build build-armhf -j $(JOBS)
	@$(call SYMBOL_VERSIONS,build-armhf)

check-armhf: armhf
	cd build-armhf && $(CTEST) -LE native-only

# The same build against a Debian 11 armhf sysroot (glibc 2.31, GCC 10's libstdc++, jsoncpp 1.9.4,
# yaml-cpp 0.6.3): what a box one release older than the build machine runs.
armhf-debian11: deps
	@scripts/install-deps armhf
	scripts/make-sysroot $(SYSROOT_DEBIAN11)
	cmake -S . -B build-armhf-debian11 $(CMAKE_GEN) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
	  -DKALDRIX_SYSROOT=$(SYSROOT_DEBIAN11) >/dev/null
	cmake --build build-armhf-debian11 -j $(JOBS)
	@$(call SYMBOL_VERSIONS,build-armhf-debian11)

check-armhf-debian11: armhf-debian11
	@# The YAML guard against this yaml-cpp too: its fuzz target's regression inputs and seeds
	@# replayed without clang, and the memory of reading files at the reader's limits
	@# (bench.yaml_memory).
	cmake build-armhf-debian11 -DKALDRIX_FUZZ=ON -DKALDRIX_BENCH=ON >/dev/null
	cmake --build build-armhf-debian11 -j $(JOBS) --target fuzz_yaml_depth_replay kaldrix-bench-yaml
	cd build-armhf-debian11 && $(CTEST) -LE native-only

check-fuzz:
	CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_GEN) -DKALDRIX_FUZZ=ON -DKALDRIX_TESTS=OFF -DKALDRIX_TOOLS=OFF >/dev/null
	cmake --build build-fuzz -j $(JOBS)
	scripts/run-fuzz build-fuzz $${FUZZ_SECONDS:-20}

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
	bench/run build

clean:
	rm -rf build build-asan build-tsan build-armhf build-fuzz build-armhf-debian11 build-sysroot build-tsan-agent build-deb

# Installing and packaging. `make install PREFIX=/opt/kaldrix` (DESTDIR honoured) installs the
# plug-in, the programs, the unit and the docs; `make deb` builds the Debian packages: for this
# machine (its architecture and release) into build-deb/native/, amd64 against a Debian 11
# sysroot into build-deb/amd64-debian11/, and armhf against the Debian 11 sysroot into
# build-deb/armhf-debian11/ (its plug-in fits Debian 11 and 12 armhf boxes).
.PHONY: install deb check-packages
PREFIX ?= /usr/local
install: deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	cmake --build build -j $(JOBS)
	cmake --install build

deb: deps
	@scripts/install-deps deb armhf
	scripts/make-debs build-deb/native
	scripts/make-sysroot $(SYSROOT_DEBIAN11_AMD64) amd64
	scripts/make-debs build-deb/amd64-debian11 $(SYSROOT_DEBIAN11_AMD64)
	scripts/make-sysroot $(SYSROOT_DEBIAN11)
	scripts/make-debs build-deb/armhf-debian11 $(SYSROOT_DEBIAN11)

# Each amd64 set installed with apt on a clean tree of its release (mmdebstrap from this machine's
# apt sources), the agent run against the simulator and scraped, then purged; the Debian 12 set
# refused by apt on Debian 11. The armhf ones resolved by apt on Debian 11 armhf and run under
# qemu-arm on the sysroot's tree. The proofs run side by side: each tree takes about a minute.
check-packages: deb
	@scripts/prove-packages build-deb/native bullseye --refused >build-deb/refused.log 2>&1 & r=$$!; \
	  scripts/prove-packages build-deb/amd64-debian11 bullseye >build-deb/bullseye.log 2>&1 & b=$$!; \
	  scripts/prove-packages-armhf build-deb/armhf-debian11 $(SYSROOT_DEBIAN11) \
	    >build-deb/armhf.log 2>&1 & a=$$!; \
	  rc=0; scripts/prove-packages build-deb/native bookworm || rc=1; \
	  for p in $$r $$b $$a; do wait $$p || rc=1; done; \
	  cat build-deb/bullseye.log build-deb/refused.log build-deb/armhf.log; exit $$rc
