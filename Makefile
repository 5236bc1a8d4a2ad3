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
        test-sanitize sanitize-build test-sanitize-cpp test-sanitize-python sanitize-python-only ci ci-sanitize-cpp fuzz fuzz-smoke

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

# The C++ and Python tests built with the sanitizers (SANITIZERS, by default
# AddressSanitizer and UndefinedBehaviorSanitizer), in their own build folder.
# A leak in the C++ tests fails the run. The interpreter is not instrumented,
# so the sanitizer runtime is preloaded into it, with the C++ runtime (whose
# exception throw the sanitizer wraps, and which the interpreter itself does
# not load); leaks of the interpreter are not ours to report. Only what the
# tests load is built (no demo, no type stubs), at -O0: the sanitizers find
# the same faults and a clean build takes far less time than at -O1.
# SANITIZE_PYTEST_PATHS and SANITIZE_PYTEST_ARGS pick the Python tests (all of
# them by default).
SANITIZE_DIR  ?= build-sanitize
SANITIZERS    ?= address,undefined
SANITIZE_OPT  ?= -O0 -g1
SANITIZE_ASAN := abort_on_error=1:detect_stack_use_after_return=0
SANITIZE_ENV  := UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
SANITIZE_PYTEST_ARGS ?= $(PYTEST_ARGS)
SANITIZE_PYTEST_PATHS ?= tests/python
SANITIZE_CTEST_ARGS  ?=
SANITIZE_CTEST  = cd $(SANITIZE_DIR) && $(SANITIZE_ENV) ASAN_OPTIONS=detect_leaks=1:$(SANITIZE_ASAN) \
  ctest --output-on-failure -j $(JOBS) $(SANITIZE_CTEST_ARGS)
SANITIZE_PYTEST = $(SANITIZE_ENV) ASAN_OPTIONS=detect_leaks=0:$(SANITIZE_ASAN) \
  LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
  PYTHONPATH=$(CURDIR)/$(SANITIZE_DIR)/python $(PYTHON) -m pytest -q $(SANITIZE_PYTEST_PATHS) $(SANITIZE_PYTEST_ARGS)

sanitize-build: deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SANITIZE=ON -DVELMORA_BUILD_STUBS=OFF \
	  -DVELMORA_SANITIZERS="$(SANITIZERS)" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(SANITIZE_OPT) -DNDEBUG" \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build $(SANITIZE_DIR) -j $(JOBS) --target velmora_tests _velmora _velmora_testing

test-sanitize-cpp: sanitize-build
	$(SANITIZE_CTEST)

test-sanitize-python: sanitize-build
	$(SANITIZE_PYTEST)

test-sanitize: test-sanitize-cpp test-sanitize-python

# What CI runs (.ci/run): every test, as `make test`, then the sanitizer
# part: the C++ tests and the Python tests of calls into which Python code
# runs, built with AddressSanitizer alone (CI_SANITIZERS; with
# UndefinedBehaviorSanitizer too the build takes 40% more processor time).
# The tests of the normal build leave the processor partly idle (many wait
# for a child process or a signal), so the sanitizer build and then its C++
# tests run beside them at the lowest priority, their output in
# $(SANITIZE_DIR)/ci.log, build.log and ctest.log (shown when they fail).
# Once the normal tests are done and the sanitizer build is there, its
# Python tests run. What fits in CI's hour on 2 cores (the figures are in the
# README): the C++ tests but the few that run large batches or many classes
# (CI_SANITIZE_CTEST_ARGS; each takes one to three minutes under the
# sanitizer), and of the Python tests marked python_runs_inside those whose
# cases read freed memory before their fixes (CI_SANITIZE_PYTEST_PATHS): ids
# erased while they are introduced, reads beside and inside other calls,
# label probing beside a signal handler, reads inside training. All of them
# together take 20 minutes more (`make test-sanitize-python
# SANITIZE_PYTEST_ARGS="-m python_runs_inside"`).
CI_SANITIZERS           ?= address
CI_SANITIZE_CTEST_ARGS  ?= -E 'LargeBatches|LargeBuffers|SparseSoftmaxOutputLearnsManyClasses|NewBackendHasTheDefaultDimensions|ManyRowsPerScan'
CI_SANITIZE_PYTEST_ARGS ?= -m python_runs_inside
CI_SANITIZE_PYTEST_PATHS ?= \
  tests/python/mach/test_erase_while_introducing.py \
  tests/python/mach/test_reads_beside_other_calls.py \
  tests/python/qvm/test_qvm_changing_and_reading_calls.py \
  tests/python/qvm/test_label_probing_beside_a_signal_handler.py \
  tests/python/kesh/test_reads_inside_training.py
ci: check-sources build
	@echo "ci: building $(SANITIZE_DIR) and running its C++ tests beside the tests (output in $(SANITIZE_DIR)/ci.log)"
	@mkdir -p $(SANITIZE_DIR); rm -f $(SANITIZE_DIR)/built; \
	  setsid nice -n 19 $(MAKE) --no-print-directory ci-sanitize-cpp > $(SANITIZE_DIR)/ci.log 2>&1 & cpp=$$!; \
	  if ! $(MAKE) --no-print-directory test-cpp fuzz-smoke test-python; then \
	    kill -- -$$cpp 2>/dev/null; wait $$cpp; exit 1; fi; \
	  while [ ! -e $(SANITIZE_DIR)/built ] && kill -0 $$cpp 2>/dev/null; do sleep 5; done; \
	  if [ ! -e $(SANITIZE_DIR)/built ]; then wait $$cpp; cat $(SANITIZE_DIR)/ci.log; exit 1; fi; \
	  echo "ci: the sanitizer build's Python tests"; \
	  $(MAKE) --no-print-directory sanitize-python-only SANITIZE_PYTEST_ARGS="$(CI_SANITIZE_PYTEST_ARGS)" \
	    SANITIZE_PYTEST_PATHS="$(CI_SANITIZE_PYTEST_PATHS)"; python=$$?; \
	  wait $$cpp; cpp=$$?; cat $(SANITIZE_DIR)/ci.log; \
	  if [ $$cpp -ne 0 ]; then exit 1; fi; exit $$python

# The background half of `ci`: the sanitizer build, then its C++ tests.
ci-sanitize-cpp: SANITIZE_CTEST_ARGS = $(CI_SANITIZE_CTEST_ARGS)
ci-sanitize-cpp:
	@$(MAKE) --no-print-directory sanitize-build SANITIZERS="$(CI_SANITIZERS)" > $(SANITIZE_DIR)/build.log 2>&1 || \
	  { tail -n 60 $(SANITIZE_DIR)/build.log; echo "ci: the sanitizer build failed"; exit 1; }
	@touch $(SANITIZE_DIR)/built
	@($(SANITIZE_CTEST)) > $(SANITIZE_DIR)/ctest.log 2>&1 || \
	  { cat $(SANITIZE_DIR)/ctest.log; echo "ci: the sanitizer build's C++ tests failed (above)"; exit 1; }
	@echo "ci: the sanitizer build's C++ tests:"; tail -n 6 $(SANITIZE_DIR)/ctest.log

# The sanitizer build's Python tests without building first (make ci).
sanitize-python-only:
	$(SANITIZE_PYTEST)

demo: build
	PYTHONPATH=$(MODULE_DIR) VELMORA_NATIVE_DEMO=$(CURDIR)/$(BUILD_DIR)/velmora_demo \
	  $(PYTHON) examples/demo.py

install: deps
	$(PYTHON) -m pip install --no-build-isolation $(CURDIR)

bench: build
	PYTHONPATH=$(MODULE_DIR) $(PYTHON) bench/run.py

clean:
	rm -rf $(BUILD_DIR)
