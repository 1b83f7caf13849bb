# User-facing entry point over CMake/Ninja.
#   make            optimised build in build/release
#   make test       checked build (AddressSanitizer + UBSan) in build/check, then all tests,
#                   then the exact-output test in the release build (fast and portable kernels),
#                   then the threaded tests under ThreadSanitizer in build/tsan
#   make golden     the exact-output test alone in the release build, on its fast kernels and
#                   on the portable ones (make golden-portable: in a QV_PORTABLE_ONLY build)
#   make install    install the programs, manual pages, library, headers and pkg-config file (PREFIX=/usr/local)
#   make demo       encode and decode a generated sample sequence, and a PNG contact sheet
#                   of the decoded pictures (build/release/demo/contact.png)
#   make deps       install the packages of the build and the demo (apt-get as root,
#                   else the command is printed); make deps-test those of the tests
#   make bench      benchmarks against ffmpeg and libmpeg2 (not part of the tests)
#   make fuzz       build and run the libFuzzer targets (clang)
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE ?= cmake

.PHONY: all deps deps-test release check test tsan golden golden-portable install demo bench fuzz clean

all: release

deps:
	sh tools/install-deps.sh build

deps-test:
	sh tools/install-deps.sh test

release:
	$(CMAKE) -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	$(CMAKE) --build build/release -j $(JOBS)

check:
	$(CMAKE) -S . -B build/check -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON
	$(CMAKE) --build build/check -j $(JOBS)

test: deps-test
	$(MAKE) check
	cd build/check && ctest --output-on-failure --no-tests=error -j $(JOBS)
	$(MAKE) golden
	$(MAKE) tsan

# The tests of the threaded code (suites named *Threads, and the pool's own)
# under ThreadSanitizer, in a build of their own (only their executables,
# the programs and the tools they run are built), at -O1 with line tables
# (enough for the reports, quicker to compile).
TSAN_TESTS = common_workers_test dec_threads_test dec_writer_threads_test enc_threads_test
tsan:
	$(CMAKE) -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TSAN=ON \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
	$(CMAKE) --build build/tsan -j $(JOBS) --target $(TSAN_TESTS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure --no-tests=error -j $(JOBS) -R 'Threads|Workers\.'

# The same hashes from the optimised build, on its fast kernels and on the
# portable ones (every run with --portable-kernels, as in a build with
# QV_PORTABLE_ONLY).  golden-portable checks a QV_PORTABLE_ONLY build itself.
golden:
	$(CMAKE) -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	$(CMAKE) --build build/release -j $(JOBS) --target golden_test
	build/release/tests/golden_test
	QV_GOLDEN_PORTABLE=1 build/release/tests/golden_test

golden-portable:
	$(CMAKE) -S . -B build/portable -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_PORTABLE_ONLY=ON
	$(CMAKE) --build build/portable -j $(JOBS) --target golden_test
	build/portable/tests/golden_test

install: release
	$(CMAKE) --install build/release --prefix $(PREFIX)

demo: deps
	$(MAKE) release
	sh tools/demo.sh build/release

bench:
	sh tools/bench.sh

fuzz:
	JOBS=$(JOBS) sh tools/fuzz.sh

clean:
	rm -rf build
