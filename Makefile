# Entry points for a fresh machine: each target installs what is missing,
# configures and builds as needed.
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
# ccache hits across clones of the repository.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: all deps build run test bench test-asan test-tsan clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-demo $(BUILD)

test: build
	@scripts/fetch-test-data
	cd $(BUILD) && ctest -V -j $(JOBS) --timeout 1800 -LE bench

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@scripts/run-benchmarks $(BUILD)

test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_ARGS="-DBURNIX_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug"

test-tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_ARGS="-DBURNIX_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo"

clean:
	rm -rf build build-asan build-tsan
