# Two entry points: `make run` (install, build, start the gateway) and `make test`
# (install, build with sanitizers, run every test, then the threaded http and server tests
# again under ThreadSanitizer).
.PHONY: setup build run test tsan tsan-tests bench clean

JOBS ?= $(shell nproc)

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQORA_TESTS=OFF
	cmake --build build -j $(JOBS) --target qora

run: build
	./build/qora

test: setup
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQORA_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory tsan-tests

# The threaded http and server tests under ThreadSanitizer (see tests/tsan/suppressions.txt).
TSAN_OPTIONS_RUN = halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan/suppressions.txt

tsan: setup tsan-tests

tsan-tests:
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQORA_TSAN=ON
	cmake --build build-tsan -j $(JOBS) --target qora_threaded_tests
	TSAN_OPTIONS="$(TSAN_OPTIONS_RUN)" ctest --test-dir build-tsan -L '^(http|server)$$' --output-on-failure -j $(JOBS)

bench: setup
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQORA_TESTS=ON -DQORA_BENCH=ON
	cmake --build build-bench -j $(JOBS)

clean:
	rm -rf build build-asan build-tsan build-bench
