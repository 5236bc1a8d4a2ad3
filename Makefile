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

.PHONY: all deps configure build test test-cpp test-python check-sources demo install bench clean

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

test: check-sources test-cpp test-python

demo: build
	PYTHONPATH=$(MODULE_DIR) VELMORA_NATIVE_DEMO=$(CURDIR)/$(BUILD_DIR)/velmora_demo \
	  $(PYTHON) examples/demo.py

install: deps
	$(PYTHON) -m pip install --no-build-isolation $(CURDIR)

bench: build
	PYTHONPATH=$(MODULE_DIR) $(PYTHON) bench/run.py

clean:
	rm -rf $(BUILD_DIR)
