# kel -- top-level commands.
#
#   make             the Release build (-O2, assertions kept; build-release/)
#   make test        configure, build and run every test (Debug, build/)
#   make demo        the Release build, then run examples/demo.tcl
#   make test-asan   the same suites under ASan+UBSan with leak checks (build-asan/)
#   make test-purify the same again on a Tcl built with -DPURIFY, so that the
#                    sanitizers see every Tcl_Obj (build-purify/; that Tcl is
#                    built once into TCL_PURIFY, which make clean keeps)
#   make install     install the Release build and the manual pages (PREFIX=/usr/local by default)
#   make uninstall   remove every file that make install installed
#   make doc         render the manual pages (doc/man/*.man) to nroff and HTML in
#                    build/doc, and regenerate doc/reference.md from them
#   make doc-check   fail when doc/reference.md is not what the manual pages give
#   make bench       the Release build, then bench/compare.tcl at 10^5 and 10^6 tuples
#                    (SIZE="n ...", WORKLOADS="a b", REPS=n, OUT=file or file.md)
#   make fuzz        every libFuzzer target at once, FUZZ_TIME seconds each (build-fuzz/)
#   make fuzz-smoke  a short run of each target from its committed corpus, and fuzz.tcl
#   make format      rewrite the C++ sources as .clang-format says
#   make format-check fail when a C++ source differs from .clang-format
#   make coverage    the suites with gcov; line and branch figures of src/ (build-cov/)
#   make clean       remove the build directories

PREFIX ?= /usr/local
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_RELEASE ?= build-release
BUILD_PURIFY ?= build-purify
TCL_PURIFY ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/kel/tcl-purify
BUILD_TYPE ?= Debug
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
TCLSH ?= $(shell command -v tclsh8.6 || command -v tclsh || echo tclsh)

# The directory that receives kel$(VERSION)/ on install: where the target
# tclsh looks for packages under PREFIX. Debian's tclsh searches
# <prefix>/lib/tcltk for /usr and /usr/local; under any other prefix the
# package goes into <prefix>/lib, as TEA installs it, which a tclsh finds
# with <prefix>/lib on auto_path (or in TCLLIBPATH). Set TCL_PKG_DIR to
# choose another.
# The version is CMakeLists.txt's project version, written nowhere else.
VERSION := $(shell sed -n 's/^project.kel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
TCL_PKG_DIR ?= $(shell p='$(patsubst %/,%,$(PREFIX))'; \
  dirs=$$(echo 'puts [join $$auto_path \n]' | $(TCLSH) 2>/dev/null); \
  for d in $$dirs; do [ "$$d" = "$$p/lib/tcltk" ] && { echo "$$d"; exit 0; }; done; \
  echo "$$p/lib")

# Debian packages the build and the tests need.
# (tcllib renders the manual pages; man-db is what "man" needs.)
DEB_PACKAGES = tcl tcl-dev cmake make g++ libgtest-dev tcllib man-db libsqlite3-dev libsqlite3-tcl

BUILD_FUZZ ?= build-fuzz
BUILD_COV ?= build-cov
FUZZ_TARGETS = tuple relation heading relalg relvar
FUZZ_TIME ?= 600
FUZZ_SMOKE_TIME ?= 10

.PHONY: all build release test demo bench test-asan test-purify install uninstall doc doc-check \
        clean deps deps-test fuzz-build fuzz fuzz-smoke coverage format format-check

all: release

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
	echo 'package require doctools' | $(TCLSH) >/dev/null 2>&1 || missing="$$missing tcllib"; \
	[ -z "$(KEL_NEED_GTEST)" ] || [ -f /usr/include/gtest/gtest.h ] || missing="$$missing libgtest-dev"; \
	[ -f /usr/include/sqlite3.h ] || missing="$$missing libsqlite3-dev"; \
	[ -f /usr/lib/tcltk/sqlite3/pkgIndex.tcl ] || missing="$$missing libsqlite3-tcl"; \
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

# GoogleTest is needed by the test targets only: they set KEL_NEED_GTEST
# for the dependency check and ask CMake for the unit binary; build, demo
# and install build it when GoogleTest is there and do without otherwise.
deps-test:
	@$(MAKE) --no-print-directory deps KEL_NEED_GTEST=1

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(KEL_UNIT_FLAG)
	cmake --build $(BUILD) -j $(JOBS)

test: KEL_UNIT_FLAG = -DKEL_BUILD_UNIT_TESTS=ON
test: deps-test build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The installed and benchmarked build: its own tree, so that make test
# never replaces it; no GoogleTest needed.
release: deps
	cmake -S . -B $(BUILD_RELEASE) -DCMAKE_BUILD_TYPE=Release -DKEL_BUILD_UNIT_TESTS=OFF \
	  -DKEL_TCL_PKG_DIR="$(TCL_PKG_DIR)"
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

demo: release
	TCLLIBPATH="$(CURDIR)/$(BUILD_RELEASE)" $(TCLSH) examples/demo.tcl

bench: release
	$(TCLSH) bench/compare.tcl -build "$(CURDIR)/$(BUILD_RELEASE)" $(if $(SIZE),-size "$(SIZE)") \
	  $(if $(WORKLOADS),-only "$(WORKLOADS)") $(if $(REPS),-reps "$(REPS)") $(if $(OUT),-out "$(OUT)")

test-asan: deps-test
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DKEL_SANITIZE=ON -DKEL_BUILD_UNIT_TESTS=ON
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS)

# Tcl's own allocator pools Tcl_Obj blocks, hiding leaked or freed objects
# from the sanitizers; under -DPURIFY each object is its own malloc block.
test-purify: deps-test
	bash .ci/tcl-purify.sh "$(TCL_PURIFY)"
	cmake -S . -B $(BUILD_PURIFY) -DCMAKE_BUILD_TYPE=Debug -DKEL_SANITIZE=ON \
	  -DKEL_TCLSH="$(TCL_PURIFY)/bin/tclsh8.6" -DTCL_INCLUDE_PATH="$(TCL_PURIFY)/include" \
	  -DTCL_LIBRARY="$(TCL_PURIFY)/lib/libtcl8.6.so" \
	  -DTCL_STUB_LIBRARY="$(TCL_PURIFY)/lib/libtclstub8.6.a"
	cmake --build $(BUILD_PURIFY) -j $(JOBS)
	ctest --test-dir $(BUILD_PURIFY) --output-on-failure -j $(JOBS)

# The package directory is configured into the build (KEL_TCL_PKG_DIR);
# cmake records every installed file in install_manifest.txt, which
# uninstall reads back.
install: release
	cmake --install $(BUILD_RELEASE) --prefix "$(PREFIX)"
	@echo "kel: installed the package into $(TCL_PKG_DIR)/kel$(VERSION)"

uninstall:
	@if [ ! -f $(BUILD_RELEASE)/install_manifest.txt ]; then \
	  echo "kel: nothing to uninstall ($(BUILD_RELEASE)/install_manifest.txt is missing)"; exit 1; \
	fi
	@while IFS= read -r f || [ -n "$$f" ]; do \
	  [ -z "$$f" ] && continue; \
	  rm -f "$$f" && echo "kel: removed $$f"; \
	  d=$$(dirname "$$f"); \
	  case "$$d" in */kel$(VERSION)) rmdir "$$d" 2>/dev/null || true;; \
	    */doc/kel/html) rmdir "$$d" "$$(dirname "$$d")" 2>/dev/null || true;; esac; \
	done < $(BUILD_RELEASE)/install_manifest.txt
	@rm -f $(BUILD_RELEASE)/install_manifest.txt

doc: build
	cmake --build $(BUILD) --target kel_doc
	cp $(BUILD)/doc/reference.md doc/reference.md

doc-check: build
	cmake --build $(BUILD) --target kel_doc
	@cmp -s $(BUILD)/doc/reference.md doc/reference.md || { \
	  echo "kel: doc/reference.md is not what doc/man/*.man give: run make doc"; exit 1; }
	@echo "kel: doc/reference.md is current"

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

# Formatting comes from .clang-format: make format rewrites the C++ files
# in place, make format-check fails on any file that differs from it.
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h' 2>/dev/null)
format:
	clang-format -i $(FORMAT_FILES)

format-check:
	@command -v clang-format >/dev/null 2>&1 || { echo "kel: clang-format is needed (apt-get install clang-format)"; exit 1; }
	clang-format --dry-run --Werror $(FORMAT_FILES)

# Line and branch coverage of src/ by the suites (gcov through gcovr).
coverage: deps-test
	cmake -S . -B $(BUILD_COV) -DCMAKE_BUILD_TYPE=Debug -DKEL_COVERAGE=ON -DKEL_BUILD_UNIT_TESTS=ON
	cmake --build $(BUILD_COV) -j $(JOBS)
	find $(BUILD_COV) -name '*.gcda' -delete
	ctest --test-dir $(BUILD_COV) --output-on-failure -j $(JOBS)
	gcovr -r . --object-directory $(BUILD_COV) --filter 'src/' --txt $(BUILD_COV)/coverage.txt \
	  --print-summary

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_PURIFY) $(BUILD_RELEASE) $(BUILD_FUZZ) $(BUILD_COV)
