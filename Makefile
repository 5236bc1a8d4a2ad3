# velmora build entry points. `make test` and `make demo` work on a fresh
# machine: they install what is missing, build, then run.

PYTHON      ?= python3
BUILD_DIR   ?= build
BUILD_TYPE  ?= Release
JOBS        ?= $(shell nproc)
PYTEST_ARGS ?=

# ccache: hash paths relative to the clone, so another clone hits the cache.
export CCACHE_BASEDIR  := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

MODULE_DIR := $(CURDIR)/$(BUILD_DIR)/python

.PHONY: all deps configure build test test-cpp test-python check-sources demo install bench clean \
        test-sanitize fuzz fuzz-smoke

all: build

deps:
	@./scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON))

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test-cpp: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-python: build
	PYTHONPATH=$(MODULE_DIR) $(PYTHON) -m pytest -q tests/python $(PYTEST_ARGS)

# Sources must not hold the markers a merge leaves in a file it could not join.
check-sources:
	@if grep -rnI -E '^(<<<<<<<|>>>>>>>)( |$$)' src tests bench examples scripts *.md Makefile CMakeLists.txt; then \
	  echo "unresolved merge markers in the sources (above)"; exit 1; fi

# A short run of the fuzzing harness (tests/fuzz): every reader of outside
# bytes meets a few thousand damaged files and every null-node variant of a
# valid one, each load in a child process so a crash is reported.
fuzz-smoke: build
	PYTHONPATH=$(MODULE_DIR) $(PYTHON) tests/fuzz/run.py --smoke

# The harness for as long as asked: `make fuzz FUZZ_SECONDS=600`.
FUZZ_SECONDS ?= 300
FUZZ_ARGS    ?=
fuzz: build
	PYTHONPATH=$(MODULE_DIR) $(PYTHON) tests/fuzz/run.py --seconds $(FUZZ_SECONDS) $(FUZZ_ARGS)

test: check-sources test-cpp fuzz-smoke test-python

# The C++ and Python tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer, in their own build folder. A leak in the C++
# tests fails the run. The interpreter is not instrumented, so the sanitizer
# runtime is preloaded into it, with the C++ runtime (whose exception throw
# the sanitizer wraps, and which the interpreter itself does not load); leaks
# of the interpreter are not ours to report.
SANITIZE_DIR  ?= build-sanitize
SANITIZE_ASAN := abort_on_error=1:detect_stack_use_after_return=0
SANITIZE_ENV  := UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
test-sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SANITIZE=ON -DVELMORA_BUILD_STUBS=OFF \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	cd $(SANITIZE_DIR) && $(SANITIZE_ENV) ASAN_OPTIONS=detect_leaks=1:$(SANITIZE_ASAN) \
	  ctest --output-on-failure -j $(JOBS)
	$(SANITIZE_ENV) ASAN_OPTIONS=detect_leaks=0:$(SANITIZE_ASAN) LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
	  PYTHONPATH=$(CURDIR)/$(SANITIZE_DIR)/python $(PYTHON) -m pytest -q tests/python $(PYTEST_ARGS)

demo: build
	PYTHONPATH=$(MODULE_DIR) VELMORA_NATIVE_DEMO=$(CURDIR)/$(BUILD_DIR)/velmora_demo \
	  $(PYTHON) examples/demo.py

install: deps
	$(PYTHON) -m pip install --no-build-isolation $(CURDIR)

bench: build
	PYTHONPATH=$(MODULE_DIR) $(PYTHON) bench/run.py

clean:
	rm -rf $(BUILD_DIR)
