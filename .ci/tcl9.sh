#!/usr/bin/env bash
# tcl9.sh -- Builds Tcl 9.0 from Debian 13's (trixie) source package, with
# tcllib 2.0 from the same release and the SQLite Tcl binding, into a
# cached directory, once.
#
#   .ci/tcl9.sh DIR
#
# DIR gets bin/tclsh9.0, lib/libtcl9.0.so, lib/libtclstub9.0.a,
# lib/tclConfig.sh, include/tcl.h, Tcl's script library (tcltest included),
# lib/tcllib2.0 (doctools renders the manual pages) and lib/sqlite3 (the
# binding the store tests compare with). No Debian release ships the SQLite
# binding for Tcl 9: it is compiled from sid's tclsqlite.c (the first
# Debian source whose tclsqlite.c builds against 9) and linked with this
# machine's libsqlite3. Nothing of trixie or sid is installed: only their
# source packages are fetched, through a deb-src entry the script adds when
# it is missing. The releases are pinned (tcl9.0 and tcllib from trixie,
# sqlite3 from sid), so that every machine builds the same Tcl.
#
# When DIR already exists the script does nothing. The build runs in a
# temporary directory beside DIR and is renamed into place only when
# complete, under a lock, so an interrupted or concurrent run never leaves a
# half-built DIR.
set -euo pipefail

dir=${1:?usage: tcl9.sh DIR}
case $dir in /*) ;; *) dir=$PWD/$dir ;; esac # configure wants an absolute prefix
stamp=$dir/lib/sqlite3/pkgIndex.tcl # the last thing built
[ -f "$stamp" ] && exit 0

parent=$(dirname "$dir")
mkdir -p "$parent"
exec 9>"$dir.lock"
flock 9
[ -f "$stamp" ] && exit 0 # built by whoever held the lock
rm -rf "$dir"

tclRelease=trixie
sqliteRelease=sid

as_root() {
    if [ "$(id -u)" = 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        echo "tcl9: need root for: $*" >&2
        exit 1
    fi
}

export DEBIAN_FRONTEND=noninteractive
if ! command -v dpkg-source >/dev/null 2>&1; then
    as_root apt-get update -q
    as_root apt-get install -y -q dpkg-dev
fi
for tool in gcc make; do
    command -v $tool >/dev/null 2>&1 || { as_root apt-get install -y -q gcc make; break; }
done
[ -f /usr/include/sqlite3.h ] || as_root apt-get install -y -q libsqlite3-dev
# Source entries only (Types: deb-src): no binary of these releases can be
# installed through them.
srcList=/etc/apt/sources.list.d/kel-tcl9-src.sources
if ! apt-cache showsrc tcl9.0 2>/dev/null | grep -q '^Package: tcl9.0' ||
    ! apt-cache showsrc sqlite3 2>/dev/null | grep -Eq '^Version: 3\.(4[7-9]|[5-9][0-9])'; then
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    {
        echo "Types: deb-src"
        echo "URIs: http://deb.debian.org/debian"
        echo "Suites: $tclRelease $sqliteRelease"
        echo "Components: main"
        if [ -f "$keyring" ]; then echo "Signed-By: $keyring"; fi
    } | as_root tee "$srcList" >/dev/null
    as_root apt-get update -q
fi

work=$(mktemp -d "$dir.build.XXXXXX")
trap '[ -n "${KEL_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
cd "$work"
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
apt-get source -q tcl9.0/$tclRelease tcllib/$tclRelease >source.log 2>&1 ||
    { cat source.log >&2; exit 1; }
apt-get source -q --download-only sqlite3/$sqliteRelease >>source.log 2>&1 ||
    { cat source.log >&2; exit 1; }

# ---- Tcl ----
tclSrc=$(find . -maxdepth 1 -type d -name 'tcl9.0*' | head -n 1)
[ -n "$tclSrc" ] || { echo "tcl9: no tcl9.0 source tree" >&2; exit 1; }
# As Debian configures it (no zipfs: the script library stays a directory).
(cd "$tclSrc/unix" &&
    ./configure --prefix="$dir" --enable-shared --enable-threads --disable-zipfs \
        CFLAGS="-O2 -g -fno-omit-frame-pointer" >"$work/configure.log" 2>&1 &&
    make -j "$jobs" >"$work/make.log" 2>&1 &&
    make install INSTALL_ROOT="$work/root" >"$work/install.log" 2>&1) ||
    { tail -n 40 "$work"/*.log >&2; exit 1; }
stage=$work/root$dir
# The staged tclsh runs from the staging root until the rename.
export LD_LIBRARY_PATH=$stage/lib TCL_LIBRARY=$stage/lib/tcl9.0
tclsh=$stage/bin/tclsh9.0

# ---- tcllib (pure Tcl modules; no accelerators) ----
libSrc=$(find . -maxdepth 1 -type d -name 'tcllib*' | head -n 1)
[ -n "$libSrc" ] || { echo "tcl9: no tcllib source tree" >&2; exit 1; }
(cd "$libSrc" && "$tclsh" installer.tcl -no-gui -no-wait -no-examples -no-html -no-nroff \
    -no-apps -pkg-path "$stage/lib/tcllib2.0" >"$work/tcllib.log" 2>&1) ||
    { tail -n 40 "$work/tcllib.log" >&2; exit 1; }

# ---- the SQLite binding ----
orig=$(find . -maxdepth 1 -name 'sqlite3_*.orig.tar.*' ! -name '*www*' | head -n 1)
[ -n "$orig" ] || { echo "tcl9: no sqlite3 source archive" >&2; exit 1; }
sqliteVersion=$(basename "$orig" | sed -E 's/^sqlite3_([0-9.]+)\.orig.*/\1/')
tar xf "$orig" --wildcards '*/src/tclsqlite.c'
mkdir -p "$stage/lib/sqlite3"
gcc -shared -fPIC -O2 -g -DUSE_TCL_STUBS -DPACKAGE_VERSION="\"$sqliteVersion\"" \
    -I"$stage/include" "$(find . -path '*/src/tclsqlite.c' | head -n 1)" \
    -o "$stage/lib/sqlite3/libtcl9sqlite3.so" "$(ls "$stage"/lib/libtclstub*.a | head -n 1)" -lsqlite3 \
    -Wl,--no-undefined >"$work/sqlite.log" 2>&1 || { cat "$work/sqlite.log" >&2; exit 1; }
echo "package ifneeded sqlite3 $sqliteVersion [list load [file join \$dir libtcl9sqlite3.so] Sqlite3]" \
    >"$stage/lib/sqlite3/pkgIndex.tcl"

mv "$stage" "$dir"
echo "tcl9: built $dir ($(basename "$tclSrc"), $(basename "$libSrc"), tclsqlite.c $sqliteVersion)"
