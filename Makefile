# The README's two commands: `make run` builds and starts the application, `make test` builds and
# passes every test. `make bench` runs the throughput benchmarks.
BUILD_RUN  ?= build/release
BUILD_TEST ?= build/test
BUILD_FUZZ ?= build/fuzz
BUILD_WINDOWS ?= build/windows
# Seconds each fuzzing harness runs in `make fuzz`; `make test` runs each for a short while.
FUZZ_SECONDS ?= 60
FUZZ_SEED ?= 0
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

PREFIX     ?= /usr/local

.PHONY: run classic test bench fuzz deps build-release build-test build-fuzz install clean \
        windows-deps windows build-windows test-windows

deps:
	bash scripts/deps.sh

build-release: deps
	cmake -S . -B $(BUILD_RUN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVANTELO_TESTS=OFF
	cmake --build $(BUILD_RUN) -j $(JOBS)

run: build-release
	$(BUILD_RUN)/shell/vantelo $(ARGS)

# The classic window.
classic: build-release
	$(BUILD_RUN)/classic/vantelo-classic

CONFIGURE_TEST = cmake -S . -B $(BUILD_TEST) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVANTELO_SANITIZE=ON -DVANTELO_WERROR=ON

build-test: deps
	$(CONFIGURE_TEST)
	cmake --build $(BUILD_TEST) -j $(JOBS)

# Tests and benchmarks keep nearby-receiver datagrams on the loopback interface.
test bench: export VANTELO_NEARBY_IFACE ?= 127.0.0.1

test: build-test
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) fuzz FUZZ_SECONDS=20 FUZZ_SEED=1

build-fuzz: deps
	cmake -S . -B $(BUILD_FUZZ) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DVANTELO_FUZZ=ON -DVANTELO_GUI=OFF -DVANTELO_TESTS=OFF
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzzers

fuzz: build-fuzz
	FUZZ_SEED=$(FUZZ_SEED) bash tests/fuzz/run.sh $(BUILD_FUZZ)/tests/fuzz $(FUZZ_SECONDS)

bench: build-release
	bash bench/run.sh $(BUILD_RUN)

# The program, its window, the desktop entry, icons and the vantelo:// link handler, under PREFIX.
install: build-release
	cmake --install $(BUILD_RUN) --prefix $(PREFIX)

# Windows: the MinGW-w64 toolchain, Wine and the Windows builds of the libraries (cached outside the
# checkout; see scripts/deps-windows.sh), then vantelo.exe cross-built into build/windows and packed
# with its README into build/windows/vantelo-windows-x64.zip.
windows-deps:
	bash scripts/deps-windows.sh >/dev/null

build-windows:
	deps=$$(bash scripts/deps-windows.sh) && \
	cmake -S . -B $(BUILD_WINDOWS) $(CMAKE_GEN) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake \
	  -DVANTELO_WINDOWS_DEPS=$$deps -DCMAKE_BUILD_TYPE=Release -DVANTELO_WERROR=ON \
	  -DVANTELO_LINUX_PROGRAM=$(CURDIR)/$(BUILD_TEST)/shell/vantelo

windows: build-windows
	cmake --build $(BUILD_WINDOWS) -j $(JOBS) --target windows_zip

# The tests built for Windows, run under Wine through CTest's emulator, in a Wine prefix of their own,
# and the end-to-end run between vantelo.exe and the Linux vantelo of the test build (only that
# program is built here; after `make test` it is already there).
test-windows: build-windows deps
	$(CONFIGURE_TEST)
	cmake --build $(BUILD_TEST) -j $(JOBS) --target vantelo
	cmake --build $(BUILD_WINDOWS) -j $(JOBS) --target windows_tests
	cd $(BUILD_WINDOWS) && WINEPREFIX=$(CURDIR)/$(BUILD_WINDOWS)/wine WINEDEBUG=-all \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

clean:
	rm -rf build
