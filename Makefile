# Two entry points: `make run` (install, build, start the gateway) and `make test`
# (install, build with sanitizers, run every test).
.PHONY: setup build run test bench clean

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

bench: setup
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQORA_TESTS=ON -DQORA_BENCH=ON
	cmake --build build-bench -j $(JOBS)

clean:
	rm -rf build build-asan build-bench
