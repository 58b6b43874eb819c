# kel -- top-level commands.
#
#   make test        configure, build and run every test (build/)
#   make demo        build, then run examples/demo.tcl
#   make test-asan   the same suites under ASan+UBSan with leak checks (build-asan/)
#   make fuzz        every libFuzzer target at once, FUZZ_TIME seconds each (build-fuzz/)
#   make fuzz-smoke  a short run of each target from its committed corpus, and fuzz.tcl
#   make coverage    the suites with gcov; line and branch figures of src/ (build-cov/)
#   make install     install the package (PREFIX=/usr/local by default)
#   make clean       remove the build directories

PREFIX ?= /usr/local
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_TYPE ?= Debug
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
TCLSH ?= $(shell command -v tclsh8.6 || command -v tclsh || echo tclsh)

# Debian packages the build and the tests need.
DEB_PACKAGES = tcl tcl-dev cmake make g++ libgtest-dev

BUILD_FUZZ ?= build-fuzz
BUILD_COV ?= build-cov
FUZZ_TARGETS = tuple relation heading relalg relvar
FUZZ_TIME ?= 600
FUZZ_SMOKE_TIME ?= 10

.PHONY: all build test demo test-asan install clean deps fuzz-build fuzz fuzz-smoke coverage

all: build

# Checks for the tools and headers; installs what is missing through apt-get
# when it can (as root, or with sudo), otherwise stops and says what to install.
deps:
	@missing=""; \
	command -v cmake >/dev/null 2>&1 || missing="$$missing cmake"; \
	command -v g++ >/dev/null 2>&1 || missing="$$missing g++"; \
	command -v tclsh8.6 >/dev/null 2>&1 || command -v tclsh >/dev/null 2>&1 || missing="$$missing tcl"; \
	[ -f /usr/include/tcl/tcl.h ] || [ -f /usr/include/tcl8.6/tcl.h ] || [ -f /usr/include/tcl.h ] || missing="$$missing tcl-dev"; \
	stub=no; for f in /usr/lib/*/libtclstub*.a /usr/lib/libtclstub*.a /usr/local/lib/libtclstub*.a; do [ -f "$$f" ] && stub=yes; done; \
	[ $$stub = yes ] || missing="$$missing tcl-dev"; \
	[ -f /usr/include/gtest/gtest.h ] || missing="$$missing libgtest-dev"; \
	if [ -n "$$missing" ]; then \
	  echo "kel: missing build dependencies:$$missing"; \
	  if command -v apt-get >/dev/null 2>&1 && [ "$$(id -u)" = 0 ]; then \
	    echo "kel: installing $(DEB_PACKAGES) with apt-get"; \
	    apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $(DEB_PACKAGES) || exit 1; \
	  elif command -v apt-get >/dev/null 2>&1 && command -v sudo >/dev/null 2>&1; then \
	    echo "kel: installing $(DEB_PACKAGES) with sudo apt-get"; \
	    sudo apt-get update -q && sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -q $(DEB_PACKAGES) || exit 1; \
	  else \
	    echo "kel: please install: $(DEB_PACKAGES) (Tcl 8.6 with its development files and stub library, CMake, a C++17 compiler, GoogleTest)"; \
	    exit 1; \
	  fi; \
	fi

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	TCLLIBPATH="$(CURDIR)/$(BUILD)" $(TCLSH) examples/demo.tcl

test-asan: deps
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DKEL_SANITIZE=ON
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS)

# The libFuzzer targets, built with clang under ASan and UBSan.
fuzz-build: deps
	cmake -S . -B $(BUILD_FUZZ) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DKEL_FUZZ=ON -DKEL_BUILD_UNIT_TESTS=OFF
	cmake --build $(BUILD_FUZZ) -j $(JOBS)

# Every target at once for FUZZ_TIME seconds, each from a copy of its
# committed corpus (tests/fuzz/corpus/<target>, left as it is); logs in
# $(BUILD_FUZZ)/fuzz-<target>.log, crash inputs in $(BUILD_FUZZ)/findings/.
# Fails when any target found something.
fuzz: fuzz-build
	@mkdir -p $(BUILD_FUZZ)/findings; pids=""; \
	for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(BUILD_FUZZ)/corpus/$$t; cp -n tests/fuzz/corpus/$$t/* $(BUILD_FUZZ)/corpus/$$t/ 2>/dev/null; \
	  $(BUILD_FUZZ)/fuzz_$$t -max_total_time=$(FUZZ_TIME) -timeout=10 -print_final_stats=1 \
	    -artifact_prefix=$(BUILD_FUZZ)/findings/$$t- $(BUILD_FUZZ)/corpus/$$t \
	    > $(BUILD_FUZZ)/fuzz-$$t.log 2>&1 & pids="$$pids $$!"; \
	done; \
	status=0; set -- $(FUZZ_TARGETS); \
	for p in $$pids; do \
	  if wait $$p; then r=ok; else r=FINDING; status=1; fi; \
	  echo "fuzz_$$1: $$r: $$(grep -a 'DONE' $(BUILD_FUZZ)/fuzz-$$1.log | tail -1)"; shift; \
	done; exit $$status

# Each target for FUZZ_SMOKE_TIME seconds from its committed corpus (every
# seed runs first), all at once; then tests/fuzz/fuzz.tcl on the package.
fuzz-smoke: fuzz-build build
	@pids=""; for t in $(FUZZ_TARGETS); do \
	  rm -rf $(BUILD_FUZZ)/smoke/$$t; mkdir -p $(BUILD_FUZZ)/smoke/$$t $(BUILD_FUZZ)/findings; \
	  $(BUILD_FUZZ)/fuzz_$$t -max_total_time=$(FUZZ_SMOKE_TIME) -timeout=10 \
	    -artifact_prefix=$(BUILD_FUZZ)/findings/$$t- $(BUILD_FUZZ)/smoke/$$t tests/fuzz/corpus/$$t \
	    > $(BUILD_FUZZ)/smoke-$$t.log 2>&1 & pids="$$pids $$!"; \
	done; \
	status=0; set -- $(FUZZ_TARGETS); \
	for p in $$pids; do \
	  if wait $$p; then r=ok; else r=FINDING; status=1; tail -30 $(BUILD_FUZZ)/smoke-$$1.log; fi; \
	  echo "fuzz_$$1: $$r: $$(grep -a 'DONE' $(BUILD_FUZZ)/smoke-$$1.log | tail -1)"; shift; \
	done; \
	TCLLIBPATH="$(CURDIR)/$(BUILD)" $(TCLSH) tests/fuzz/fuzz.tcl 1 3000 $(BUILD)/fuzz-tcl.log || status=1; \
	exit $$status

# Line and branch coverage of src/ by the suites (gcov through gcovr).
coverage: deps
	cmake -S . -B $(BUILD_COV) -DCMAKE_BUILD_TYPE=Debug -DKEL_COVERAGE=ON
	cmake --build $(BUILD_COV) -j $(JOBS)
	find $(BUILD_COV) -name '*.gcda' -delete
	ctest --test-dir $(BUILD_COV) --output-on-failure -j $(JOBS)
	gcovr -r . --object-directory $(BUILD_COV) --filter 'src/' --txt $(BUILD_COV)/coverage.txt \
	  --print-summary

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_FUZZ) $(BUILD_COV)
