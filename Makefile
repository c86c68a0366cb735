# make run   - install what is missing, build, run core/core.js
# make test  - install what is missing, build, run every test through ctest
# make build - build only; make bench - run the benchmarks
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup build run test bench clean test-sanitize

setup:
	@bash scripts/setup.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/isle

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize:
	$(MAKE) test BUILD=build-sanitize CMAKE_FLAGS="-DISLE_SANITIZE=ON"

bench: build
	bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-sanitize
