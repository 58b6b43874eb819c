#!/bin/sh
# deps.sh -- What kel's Makefile needs from the machine, and (when asked)
# its installation through apt-get.
#
#   sh tools/deps.sh check LEVEL [TCLSH]    say what is missing, exit 1 if anything is
#   sh tools/deps.sh install LEVEL [TCLSH]  install what is missing (Debian: apt-get,
#                                           as root or with sudo); else say what to install
#
# LEVEL "build": what make and make install need (Tcl 8.6 with its headers
# and stub library, CMake, make, a C++17 compiler, SQLite's headers).
# LEVEL "test": that, and what the tests, the benchmarks and the manual
# pages need (GoogleTest, tcllib's doctools, SQLite's Tcl binding, man).
# Nothing here runs apt-get but "install".
set -u
mode=${1:-check}
level=${2:-build}
tclsh=${3:-}
if [ -z "$tclsh" ]; then
    tclsh=$(command -v tclsh8.6 || command -v tclsh || echo tclsh)
fi

missing=""
need() { missing="$missing $1"; }

# Whether the target tclsh loads a package.
tclHas() {
    echo "if {[catch {package require $1}]} {exit 1}" | "$tclsh" >/dev/null 2>&1
}
headerIn() {
    for d in /usr/include /usr/include/tcl /usr/include/tcl8.6 /usr/local/include; do
        [ -f "$d/$1" ] && return 0
    done
    return 1
}

command -v "$tclsh" >/dev/null 2>&1 || need tcl
command -v cmake >/dev/null 2>&1 || need cmake
command -v make >/dev/null 2>&1 || need make
command -v g++ >/dev/null 2>&1 || need g++
stub=no
for f in /usr/lib/*/libtclstub*.a /usr/lib/libtclstub*.a /usr/local/lib/libtclstub*.a; do
    [ -f "$f" ] && stub=yes
done
if ! headerIn tcl.h || [ $stub = no ]; then need tcl-dev; fi
headerIn sqlite3.h || need libsqlite3-dev
if [ "$level" = test ]; then
    headerIn gtest/gtest.h || need libgtest-dev
    tclHas doctools || need tcllib
    tclHas sqlite3 || need libsqlite3-tcl
    command -v man >/dev/null 2>&1 || need man-db
fi

if [ -z "$missing" ]; then
    exit 0
fi
missing=${missing# }
case "$level" in
    build) what="building kel needs" ;;
    *) what="kel's tests, benchmarks and manual pages need" ;;
esac
if [ "$mode" != install ]; then
    echo "kel: $what: $missing (Debian packages; 'make deps' installs them)" >&2
    exit 1
fi
if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    sudo=""
elif command -v apt-get >/dev/null 2>&1 && command -v sudo >/dev/null 2>&1; then
    sudo=sudo
else
    echo "kel: $what: $missing; please install them (Tcl 8.6 with its development" \
         "files and stub library, CMake, a C++17 compiler, SQLite's headers; for the tests" \
         "GoogleTest, tcllib and SQLite's Tcl binding)" >&2
    exit 1
fi
echo "kel: installing $missing with ${sudo:+sudo }apt-get"
$sudo apt-get update -q || exit 1
# shellcheck disable=SC2086
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing || exit 1
