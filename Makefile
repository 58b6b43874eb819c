# kel -- top-level commands.
#
#   make             the Release build (-O2, assertions kept; build-release/)
#   make test        configure, build and run every test (Debug, build/)
#   make demo        the Release build, then run examples/demo.tcl
#   make test-asan   the same suites under ASan+UBSan with leak checks (build-asan/)
#   make install     install the Release build (PREFIX=/usr/local by default)
#   make bench       the Release build, then bench/compare.tcl (SIZE=n, WORKLOADS="a b")
#   make clean       remove the build directories

PREFIX ?= /usr/local
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_RELEASE ?= build-release
BUILD_TYPE ?= Debug
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
TCLSH ?= $(shell command -v tclsh8.6 || command -v tclsh || echo tclsh)

# Debian packages the build and the tests need.
DEB_PACKAGES = tcl tcl-dev cmake make g++ libgtest-dev

.PHONY: all build release test demo test-asan install bench clean deps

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
	[ "$(NEED_GTEST)" = no ] || [ -f /usr/include/gtest/gtest.h ] || missing="$$missing libgtest-dev"; \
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

# The installed and benchmarked build: its own tree, no GoogleTest needed.
release: NEED_GTEST = no
release: deps
	cmake -S . -B $(BUILD_RELEASE) -DCMAKE_BUILD_TYPE=Release -DKEL_BUILD_UNIT_TESTS=OFF
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

demo: release
	TCLLIBPATH="$(CURDIR)/$(BUILD_RELEASE)" $(TCLSH) examples/demo.tcl

bench: release
	$(TCLSH) bench/compare.tcl -build "$(CURDIR)/$(BUILD_RELEASE)" $(if $(SIZE),-size $(SIZE)) $(if $(WORKLOADS),-only "$(WORKLOADS)") $(if $(OUT),-out "$(OUT)")

test-asan: deps
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DKEL_SANITIZE=ON
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS)

install: release
	cmake --install $(BUILD_RELEASE) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_RELEASE)
