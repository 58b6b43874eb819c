# kel -- top-level commands.
#
#   make             the Release build (-O2, assertions kept; build-release/)
#   make test        configure, build and run every test (Debug, build/)
#   make demo        the Release build, then run examples/demo.tcl
#   make deps        install what the build and the tests need (Debian: apt-get)
#   make test-asan   the same suites under ASan+UBSan with leak checks (build-asan/)
#   make test-purify the same again on a Tcl built with -DPURIFY, so that the
#                    sanitizers see every Tcl_Obj (build-purify/; that Tcl is
#                    built once into TCL_PURIFY, which make clean keeps)
#   make install     install the Release build, the manual pages and the
#                    documents (PREFIX=/usr/local by default)
#   make uninstall   remove every file that make install put under PREFIX
#   make doc         render the manual pages (doc/man/*.man) to nroff and HTML in
#                    build/doc, and regenerate doc/reference.md from them
#   make doc-check   fail when doc/reference.md is not what the manual pages give
#   make bench       the Release build, then bench/compare.tcl at 10^5 and 10^6 tuples
#                    (SIZE="n ...", WORKLOADS="a b", REPS=n, OUT=file or file.md)
#   make test-tsan   ThreadSanitizer build (build-tsan/), then tests/tsan/stress.tcl:
#                    threads loading and using kel at once (needs the Thread package)
#   make fuzz        every libFuzzer target at once, FUZZ_TIME seconds each (build-fuzz/)
#   make fuzz-smoke  a short run of each target from its committed corpus, and fuzz.tcl
#   make format      rewrite the C++ sources as .clang-format says
#   make format-check fail when a C++ source differs from .clang-format
#   make coverage    the suites with gcov; line and branch figures of src/ (build-cov/)
#   make clean       remove the build directories
#
# Jobs: JOBS=n runs n compile jobs and n tests at once; make -jN alone does
# the same through make's jobserver, shared by the builds that run side by
# side; a make with neither uses every core.
#
# Which Tcl: the system's Tcl 8.6 by default. TCL=9 builds Tcl 9.0 once from
# Debian 13's source package, with tcllib 2.0 and the SQLite binding
# (.ci/tcl9.sh, into TCL9_DIR, which make clean keeps), and uses it;
# TCL_CONFIG=/path/tclConfig.sh uses any other Tcl. Either gives every build
# tree a suffix of its own (build-tcl9/, build-asan-tcl9/, ...), so that
# both versions' trees stay side by side: make test TCL=9, make test-asan
# TCL=9, make install TCL=9. Both builds install into one package
# directory; make uninstall removes the one make builds for, and the files
# both share only with the last of them.
#
# What the machine needs (tools/deps.sh): make and make install need only
# Tcl 8.6 (with its headers and stub library), CMake, make, a C++17
# compiler and SQLite's headers, and stop naming what is missing. The test,
# bench and doc targets need GoogleTest, tcllib and SQLite's Tcl binding
# besides. Only make deps installs, through apt-get (as root, or with sudo)
# -- and make test and make demo, the two commands that set up a fresh
# machine, which run it when something they need is missing and say so.

PREFIX ?= /usr/local
KEL_CACHE ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/kel
TCL_PURIFY ?= $(KEL_CACHE)/tcl-purify
PURIFY_PEERS ?= /usr/lib/tcltk
TCL9_DIR ?= $(KEL_CACHE)/tcl9
SYSTEM_TCLSH := $(shell command -v tclsh8.6 || command -v tclsh || echo tclsh)
ifeq ($(TCL),9)
TCL_CONFIG ?= $(TCL9_DIR)/lib/tclConfig.sh
TCL_SUFFIX := -tcl9
TCL_PREPARE = bash .ci/tcl9.sh "$(TCL9_DIR)"
else ifneq ($(TCL_CONFIG),)
TCL_SUFFIX := -tcl$(shell . "$(TCL_CONFIG)" && echo "$$TCL_VERSION")
endif
# The CMake flags and the tclsh of the Tcl that TCL_CONFIG describes (read
# when a recipe runs, after TCL_PREPARE has built it).
TCL_CONFIG_READ = . "$(TCL_CONFIG)" && lib=$$(echo "$$TCL_LIB_SPEC" | sed 's/^-L\([^ ]*\).*/\1/') && \
  inc=$$(echo "$$TCL_INCLUDE_SPEC" | sed 's/^-I//')
TCL_FLAGS = $(if $(TCL_CONFIG),$(shell $(TCL_CONFIG_READ) && \
  echo "-DTCL_INCLUDE_PATH=$$inc -DTCL_LIBRARY=$$lib/$$TCL_LIB_FILE" \
       "-DTCL_STUB_LIBRARY=$$TCL_STUB_LIB_PATH -DKEL_TCLSH=$$TCL_EXEC_PREFIX/bin/tclsh$$TCL_VERSION"))
TCLSH ?= $(if $(TCL_CONFIG),$(shell . "$(TCL_CONFIG)" && echo "$$TCL_EXEC_PREFIX/bin/tclsh$$TCL_VERSION"),$(SYSTEM_TCLSH))
BUILD ?= build$(TCL_SUFFIX)
BUILD_ASAN ?= build-asan$(TCL_SUFFIX)
BUILD_RELEASE ?= build-release$(TCL_SUFFIX)
BUILD_PURIFY ?= build-purify
BUILD_TYPE ?= Debug
JOBS ?=
NPROC := $(shell nproc 2>/dev/null || echo 2)

# How many jobs, read when a recipe runs (make's -jN is in MAKEFLAGS only
# then). cmake --build gets JOBS, or under make -jN no -j at all and the
# jobserver (KEL_RECURSE marks its line as recursive, which hands the
# jobserver down), or every core; ctest gets JOBS, N, or every core.
KEL_RECURSE = $(if $(JOBS),,$(if $(findstring --jobserver,$(MAKEFLAGS)),+))
KEL_BUILD_JOBS = $(if $(JOBS),-j $(JOBS),$(if $(findstring --jobserver,$(MAKEFLAGS)),,-j $(NPROC)))
KEL_TEST_JOBS = $(or $(JOBS),$(patsubst -j%,%,$(filter -j%,$(MAKEFLAGS))),$(NPROC))

# The version is CMakeLists.txt's project version, written nowhere else.
VERSION := $(shell sed -n 's/^project.kel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# The directory that receives kel$(VERSION)/ on install: where the target
# tclsh looks for packages under PREFIX. Debian's tclsh searches
# <prefix>/lib/tcltk for /usr and /usr/local; under any other prefix the
# package goes into <prefix>/lib, as TEA installs it, which a tclsh finds
# with <prefix>/lib on auto_path (or in TCLLIBPATH). Set TCL_PKG_DIR to
# choose another.
# Both versions' builds go into one directory: the one the system's tclsh
# (Debian's, whose tclsh9.0 searches the same directories) would search.
TCL_PKG_DIR ?= $(shell p='$(patsubst %/,%,$(PREFIX))'; \
  dirs=$$(echo 'puts [join $$auto_path \n]' | $(SYSTEM_TCLSH) 2>/dev/null); \
  for d in $$dirs; do [ "$$d" = "$$p/lib/tcltk" ] && { echo "$$d"; exit 0; }; done; \
  echo "$$p/lib")

# The list of every file an install put under PREFIX, kept there, so that
# make uninstall PREFIX=... removes that install whatever was installed or
# built since.
KEL_MANIFEST = $(patsubst %/,%,$(PREFIX))/share/doc/kel/install_manifest.txt

# The library of the Tcl version make builds for, and the other version's.
KEL_LIB_DIGITS = kel$(subst .,,$(VERSION))
KEL_THIS_LIB = $(if $(filter -tcl9%,$(TCL_SUFFIX)),tcl9)$(KEL_LIB_DIGITS)
KEL_OTHER_LIB = $(if $(filter -tcl9%,$(TCL_SUFFIX)),,tcl9)$(KEL_LIB_DIGITS)

# The other version's tclsh and Debug tree, for the test that opens a store
# saved by one version in the other (tests/store-versions.test).
OTHER_TCL_FLAGS = $(if $(filter -tcl9%,$(TCL_SUFFIX)), \
  -DKEL_OTHER_TCLSH="$(SYSTEM_TCLSH)" -DKEL_OTHER_BUILD="$(CURDIR)/build", \
  -DKEL_OTHER_TCLSH="$(TCL9_DIR)/bin/tclsh9.0" -DKEL_OTHER_BUILD="$(CURDIR)/build-tcl9")

# Under CI (KEL_CI set, as .ci/run does) no test may skip for want of the
# other Tcl version's build either.
REQUIRED_PEER_FLAGS = -DKEL_REQUIRED_PEERS="sqlite3|doctools|bridgePackages$(if $(KEL_CI),|otherTcl)"

# The dependency checks: kel_check stops with what is missing; DEPS_SETUP
# (make test, make demo) installs it through make deps, saying so.
DEPS = sh tools/deps.sh
kel_check = @$(DEPS) check $(1) '$(SYSTEM_TCLSH)'
DEPS_SETUP = @$(DEPS) check $(1) '$(SYSTEM_TCLSH)' 2>/dev/null || { \
  echo "kel: make $@ sets up what it needs first: make deps"; $(DEPS) install $(1) '$(SYSTEM_TCLSH)'; }

# A TCLSH given to make is the one CMake's trees test and render with.
KEL_TCLSH_FLAG = $(if $(filter command line environment,$(origin TCLSH)),-DKEL_TCLSH="$(TCLSH)")

# Configures the CMake tree $(1) with the flags $(2) (and those of the Tcl
# that TCL or TCL_CONFIG names, built first when TCL=9) and builds it.
define kel_cmake
$(TCL_PREPARE)
cmake -S . -B $(1) $(KEL_TCLSH_FLAG) $(TCL_FLAGS) $(2)
$(KEL_RECURSE)cmake --build $(1) $(KEL_BUILD_JOBS)
endef

BUILD_FUZZ ?= build-fuzz
BUILD_COV ?= build-cov
BUILD_TSAN ?= build-tsan
FUZZ_TARGETS = tuple relation heading relalg relvar store format expr
FUZZ_TIME ?= 600
FUZZ_SMOKE_TIME ?= 10

.PHONY: all build release test demo bench test-asan test-purify install install-files uninstall \
        doc doc-check clean deps test-tsan fuzz-build fuzz fuzz-smoke coverage format format-check

all: release

# Installs what is missing for the build and the tests through apt-get when
# it can (as root, or with sudo), otherwise says what to install.
deps:
	@$(DEPS) install test '$(SYSTEM_TCLSH)'

# The Debug tree that the tests and the manual pages use. GoogleTest is
# needed by the test targets only: they ask CMake for the unit binary
# (KEL_UNIT_FLAG); build and doc build it when GoogleTest is there.
build:
	$(call kel_check,build)
	$(call kel_cmake,$(BUILD),-DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(KEL_UNIT_FLAG))

test: KEL_UNIT_FLAG = -DKEL_BUILD_UNIT_TESTS=ON
test:
	$(call DEPS_SETUP,test)
	$(call kel_cmake,$(BUILD),-DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(KEL_UNIT_FLAG) $(OTHER_TCL_FLAGS) \
	  $(REQUIRED_PEER_FLAGS))
	ctest --test-dir $(BUILD) --output-on-failure -j $(KEL_TEST_JOBS)

# The installed and benchmarked build: its own tree, so that make test
# never replaces it; no GoogleTest, tcllib or SQLite Tcl binding needed.
RELEASE_FLAGS = -DCMAKE_BUILD_TYPE=Release -DKEL_BUILD_UNIT_TESTS=OFF -DKEL_TCL_PKG_DIR="$(TCL_PKG_DIR)"
release:
	$(call kel_check,build)
	$(call kel_cmake,$(BUILD_RELEASE),$(RELEASE_FLAGS))

demo:
	$(call DEPS_SETUP,build)
	$(call kel_cmake,$(BUILD_RELEASE),$(RELEASE_FLAGS))
	TCLLIBPATH="$(CURDIR)/$(BUILD_RELEASE)" $(TCLSH) examples/demo.tcl

bench:
	$(call kel_check,test)
	$(call kel_cmake,$(BUILD_RELEASE),$(RELEASE_FLAGS))
	$(TCLSH) bench/compare.tcl -build "$(CURDIR)/$(BUILD_RELEASE)" $(if $(SIZE),-size "$(SIZE)") \
	  $(if $(WORKLOADS),-only "$(WORKLOADS)") $(if $(REPS),-reps "$(REPS)") $(if $(OUT),-out "$(OUT)")

test-asan:
	$(call kel_check,test)
	$(call kel_cmake,$(BUILD_ASAN),-DCMAKE_BUILD_TYPE=Debug -DKEL_SANITIZE=ON -DKEL_BUILD_UNIT_TESTS=ON \
	  $(OTHER_TCL_FLAGS) $(REQUIRED_PEER_FLAGS))
	ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(KEL_TEST_JOBS)

# Tcl's own allocator pools Tcl_Obj blocks, hiding leaked or freed objects
# from the sanitizers; under -DPURIFY each object is its own malloc block.
# That tclsh searches its own prefix only: the SQLite binding, which the
# store tests compare with, comes from the system's package directory.
# (Building that Tcl the first time fetches Debian's Tcl source with
# apt-get source, which .ci/tcl-purify.sh sets up as root.)
test-purify:
	$(call kel_check,test)
	bash .ci/tcl-purify.sh "$(TCL_PURIFY)"
	$(call kel_cmake,$(BUILD_PURIFY),-DCMAKE_BUILD_TYPE=Debug -DKEL_SANITIZE=ON \
	  -DKEL_TCLSH="$(TCL_PURIFY)/bin/tclsh8.6" -DTCL_INCLUDE_PATH="$(TCL_PURIFY)/include" \
	  -DTCL_LIBRARY="$(TCL_PURIFY)/lib/libtcl8.6.so" \
	  -DTCL_STUB_LIBRARY="$(TCL_PURIFY)/lib/libtclstub8.6.a" -DKEL_TEST_PEERS="$(PURIFY_PEERS)" \
	  $(OTHER_TCL_FLAGS) $(REQUIRED_PEER_FLAGS))
	ctest --test-dir $(BUILD_PURIFY) --output-on-failure -j $(KEL_TEST_JOBS)

# Threads that load kel at the same moment and use it at once, under
# ThreadSanitizer (preloaded into the stock tclsh, which is threaded): any
# report from kel's code fails the run (exit code 66), as does a wrong result.
test-tsan:
	$(call kel_check,build)
	@echo 'package require Thread' | $(TCLSH) >/dev/null 2>&1 || { \
	  echo "kel: make test-tsan needs Tcl's Thread package (apt-get install tcl-thread)"; exit 1; }
	$(call kel_cmake,$(BUILD_TSAN),-DCMAKE_BUILD_TYPE=Debug -DKEL_TSAN=ON -DKEL_BUILD_UNIT_TESTS=OFF)
	rm -rf $(BUILD_TSAN)/stress
	TSAN_OPTIONS="exitcode=66 halt_on_error=1 report_signal_unsafe=0 suppressions=$(CURDIR)/tests/tsan/suppressions.txt" \
	  LD_PRELOAD=$$(g++ -print-file-name=libtsan.so) TCLLIBPATH= \
	  $(TCLSH) tests/tsan/stress.tcl "$(CURDIR)/$(BUILD_TSAN)" "$(CURDIR)/$(BUILD_TSAN)/stress" 8 40

# The package directory is configured into the build (KEL_TCL_PKG_DIR).
install: release
	@$(MAKE) --no-print-directory install-files

# Installs what $(BUILD_RELEASE) holds, without building: cmake records
# every file in install_manifest.txt, which is merged into the prefix's own
# list (KEL_MANIFEST) for uninstall.
install-files:
	cmake --install $(BUILD_RELEASE) --prefix "$(PREFIX)"
	@mkdir -p "$(dir $(KEL_MANIFEST))" && \
	  { cat $(BUILD_RELEASE)/install_manifest.txt; echo; \
	    [ ! -f "$(KEL_MANIFEST)" ] || cat "$(KEL_MANIFEST)"; echo "$(KEL_MANIFEST)"; } | \
	  sed '/^$$/d' | sort -u > "$(KEL_MANIFEST).new" && mv "$(KEL_MANIFEST).new" "$(KEL_MANIFEST)"
	@echo "kel: installed the package into $(TCL_PKG_DIR)/kel$(VERSION); make uninstall PREFIX=$(PREFIX) removes it"

# Removes the files listed in PREFIX's manifest, then the directories of
# kel's own that this leaves empty. With both Tcl versions' builds
# installed there, only the library of the one make builds for goes (the
# package index, manual pages and documents serve both).
uninstall:
	@if [ ! -f "$(KEL_MANIFEST)" ]; then \
	  echo "kel: nothing to uninstall under $(PREFIX) ($(KEL_MANIFEST) is missing)"; exit 1; \
	fi
	@other=$$(grep '/$(KEL_OTHER_LIB)\.so$$' "$(KEL_MANIFEST)" | head -n 1); \
	this=$$(grep '/$(KEL_THIS_LIB)\.so$$' "$(KEL_MANIFEST)" | head -n 1); \
	if [ -n "$$other" ] && [ -e "$$other" ] && [ -n "$$this" ] && [ -e "$$this" ]; then \
	  for f in $$(grep '/$(KEL_THIS_LIB)\.so$$' "$(KEL_MANIFEST)"); do \
	    rm -f "$$f" && echo "kel: removed $$f"; done; \
	  grep -v '/$(KEL_THIS_LIB)\.so$$' "$(KEL_MANIFEST)" > "$(KEL_MANIFEST).new" && \
	    mv "$(KEL_MANIFEST).new" "$(KEL_MANIFEST)"; \
	  echo "kel: kept the files that $$other (the other Tcl version's build) uses"; \
	else \
	  while IFS= read -r f || [ -n "$$f" ]; do \
	    [ -z "$$f" ] && continue; \
	    [ "$$f" = "$(KEL_MANIFEST)" ] && continue; \
	    if [ -e "$$f" ] || [ -L "$$f" ]; then rm -f "$$f" && echo "kel: removed $$f"; fi; \
	  done < "$(KEL_MANIFEST)"; \
	  dirs=$$(sed -n 's:/[^/]*$$::p' "$(KEL_MANIFEST)" | sort -u -r); rm -f "$(KEL_MANIFEST)"; \
	  for d in $$dirs; do \
	    case "$$d" in */kel[0-9]*|*/doc/kel|*/doc/kel/*) rmdir "$$d" 2>/dev/null || true;; esac; \
	  done; \
	fi

doc: build
	cmake --build $(BUILD) --target kel_doc
	cp $(BUILD)/doc/reference.md doc/reference.md

doc-check: build
	cmake --build $(BUILD) --target kel_doc
	@cmp -s $(BUILD)/doc/reference.md doc/reference.md || { \
	  echo "kel: doc/reference.md is not what doc/man/*.man give: run make doc"; exit 1; }
	@echo "kel: doc/reference.md is current"

# The libFuzzer targets, built with clang under ASan and UBSan.
fuzz-build:
	$(call kel_check,build)
	$(call kel_cmake,$(BUILD_FUZZ),-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DKEL_FUZZ=ON -DKEL_BUILD_UNIT_TESTS=OFF)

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
	@clang-format --dry-run --Werror $(FORMAT_FILES) && echo "kel: every C++ source is formatted"

# Line and branch coverage of src/ by the suites (gcov through gcovr).
coverage:
	$(call kel_check,test)
	$(call kel_cmake,$(BUILD_COV),-DCMAKE_BUILD_TYPE=Debug -DKEL_COVERAGE=ON -DKEL_BUILD_UNIT_TESTS=ON)
	find $(BUILD_COV) -name '*.gcda' -delete
	ctest --test-dir $(BUILD_COV) --output-on-failure -j $(KEL_TEST_JOBS)
	gcovr -r . --object-directory $(BUILD_COV) --filter 'src/' --txt $(BUILD_COV)/coverage.txt \
	  --print-summary

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_PURIFY) $(BUILD_RELEASE) $(BUILD_FUZZ) $(BUILD_COV) $(BUILD_TSAN)
