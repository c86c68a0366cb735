# make run   - install what is missing, build, run core/core.js
# make test  - install what is missing, build, run every test through ctest
#              (T=regex: only the tests whose name matches, as ctest -R)
# make build - build only; make bench - run the benchmarks
# make fuzz  - build the libFuzzer targets with clang and run each briefly
# make lint  - ESLint over core/, apps/, examples/ and lib/web.js
# make install - build, then install into $(DESTDIR)$(PREFIX) (default
#              /usr/local): bin/isle, lib/isle/, share/isle/
# make deb   - build, then the Debian package into $(DEB_OUT) (default build/)
# make format - clang-format the C and C++ sources; make format-check only tells
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# A regular expression: make test, test-sanitize and fuzz run only what matches.
T ?=
PREFIX ?= /usr/local
DESTDIR ?=
DEB_OUT ?= $(BUILD)

.PHONY: setup build run test bench clean test-sanitize fuzz lint format format-check install deb

setup:
	@bash scripts/setup.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

deb: build
	bash packaging/deb/build.sh $(BUILD) $(DEB_OUT)

run: build
	./$(BUILD)/isle --quiet

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(if $(T),-R '$(T)')

test-sanitize:
	$(MAKE) test BUILD=build-sanitize CMAKE_FLAGS="-DISLE_SANITIZE=ON"

# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS.
FUZZ_SECONDS ?= 25
fuzz: setup
	bash tests/fuzz/fuzz.sh build-fuzz $(FUZZ_SECONDS) '$(T)'

# ESLint from the npm registry, installed by scripts/setup.sh into
# tools/lint/node_modules at the versions of its package-lock.json.
ESLINT = tools/lint/node_modules/.bin/eslint
lint: setup
	@test -x $(ESLINT) || { echo "lint: ESLint is missing (scripts/setup.sh installs it with npm)"; exit 1; }
	$(ESLINT) --config tools/lint/eslint.config.mjs --max-warnings 0 core apps examples lib/web.js

# The C and C++ sources, in the style of .clang-format (not what the
# benchmarks write into bench/out).
FORMAT_FILES = $(sort $(shell \
	find src tests/native tests/fuzz bench -path bench/out -prune -o \
	\( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print))
format:
	clang-format -i $(FORMAT_FILES)
format-check:
	clang-format --dry-run --Werror $(FORMAT_FILES)

bench: build
	bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-sanitize build-fuzz
