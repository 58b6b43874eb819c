#!/usr/bin/env bash
# tcl-purify.sh -- Builds Tcl 8.6 from Debian 12's source package with
# -DPURIFY (every Tcl_Obj its own malloc block, so the sanitizers see each
# object) into a cached directory, once.
#
#   .ci/tcl-purify.sh DIR
#
# Frame pointers are kept, so that the sanitizers' fast unwinder shows
# whole stacks through Tcl. DIR gets bin/tclsh8.6, lib/libtcl8.6.so,
# lib/libtclstub8.6.a, include/tcl.h and Tcl's script library (tcltest
# included). When DIR already exists the script does nothing. The build
# runs in a temporary directory beside DIR and is renamed into place only
# when complete, under a lock, so an interrupted or concurrent run never
# leaves a half-built DIR. As root on Debian it adds the deb-src entry and
# installs dpkg-dev when they are missing.
set -euo pipefail

dir=${1:?usage: tcl-purify.sh DIR}
case $dir in /*) ;; *) dir=$PWD/$dir ;; esac # configure wants an absolute prefix
[ -x "$dir/bin/tclsh8.6" ] && exit 0

parent=$(dirname "$dir")
mkdir -p "$parent"
exec 9>"$dir.lock"
flock 9
[ -x "$dir/bin/tclsh8.6" ] && exit 0 # built by whoever held the lock

as_root() {
    if [ "$(id -u)" = 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        echo "tcl-purify: need root for: $*" >&2
        exit 1
    fi
}

export DEBIAN_FRONTEND=noninteractive
updated=no
if ! command -v dpkg-source >/dev/null 2>&1; then
    as_root apt-get update -q
    updated=yes
    as_root apt-get install -y -q dpkg-dev
fi
# The release is pinned (bookworm's 8.6.13, the Tcl the stock tclsh is):
# with other releases' source entries present (.ci/tcl9.sh adds trixie's),
# an unpinned "apt-get source tcl8.6" would fetch a later 8.6.
release=bookworm
# A deb-src entry for that release, when there is none.
if ! apt-cache showsrc tcl8.6 2>/dev/null | grep -q '^Version: 8\.6\.13'; then
    codename=$release
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    {
        echo "Types: deb-src"
        echo "URIs: http://deb.debian.org/debian"
        echo "Suites: $codename $codename-updates"
        echo "Components: main"
        if [ -f "$keyring" ]; then echo "Signed-By: $keyring"; fi
    } | as_root tee /etc/apt/sources.list.d/kel-deb-src.sources >/dev/null
    updated=no
fi
[ $updated = yes ] || as_root apt-get update -q

work=$(mktemp -d "$dir.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
apt-get source -q tcl8.6/$release >source.log 2>&1 || { cat source.log >&2; exit 1; }
src=$(find . -maxdepth 1 -type d -name 'tcl8.6*' | head -n 1)
[ -n "$src" ] || { echo "tcl-purify: no tcl8.6 source tree" >&2; exit 1; }
cd "$src/unix"
# The prefix is the final directory (tclsh finds its script library there);
# the install goes to a staging root first.
./configure --prefix="$dir" --enable-threads --enable-shared \
    CFLAGS="-O1 -g -DPURIFY -fno-omit-frame-pointer" >"$work/configure.log" 2>&1 ||
    { tail -n 40 "$work/configure.log" >&2; exit 1; }
make -j "$(nproc 2>/dev/null || echo 2)" >"$work/make.log" 2>&1 ||
    { tail -n 40 "$work/make.log" >&2; exit 1; }
make install INSTALL_ROOT="$work/root" >"$work/install.log" 2>&1 ||
    { tail -n 40 "$work/install.log" >&2; exit 1; }
mv "$work/root$dir" "$dir"
echo "tcl-purify: built $dir"
