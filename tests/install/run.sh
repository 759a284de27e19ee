#!/usr/bin/env bash
# Installs a build tree into a fresh temporary prefix, checks what was installed, then builds
# the outside project in CONSUMER against it (CMake package, and pkg-config with the compiler
# alone) and runs both programs. Needs VELK_TEST_DATABASE_URL. Run by CTest (tests/install).
set -euo pipefail

build_type="" launcher="" libdir=lib generator=Ninja cxx=c++ cmake=cmake
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$2 ;;
    --consumer) consumer=$2 ;;
    --expected) expected=$2 ;;
    --cmake) cmake=$2 ;;
    --generator) generator=$2 ;;
    --cxx) cxx=$2 ;;
    --build-type) build_type=$2 ;;
    --launcher) launcher=$2 ;;
    --libdir) libdir=$2 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done

work=$(mktemp -d "${TMPDIR:-/tmp}/velk_install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
step() { echo "== $*"; }

step "install into $prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log"
  exit 1
}

step "installed files"
(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$work/installed"
mapfile -t patterns < <(grep -v -e '^#' -e '^$' "$expected")
status=0
while read -r file; do
  matched=0
  for p in "${patterns[@]}"; do
    # shellcheck disable=SC2053 # the pattern is a glob on purpose
    if [[ $file == $p ]]; then matched=1; break; fi
  done
  if [ $matched = 0 ]; then echo "unexpected installed file: $file"; status=1; fi
done <"$work/installed"
for p in "${patterns[@]}"; do
  found=0
  while read -r file; do
    # shellcheck disable=SC2053
    if [[ $file == $p ]]; then found=1; break; fi
  done <"$work/installed"
  if [ $found = 0 ]; then echo "missing from the install: $p"; status=1; fi
done
[ $status = 0 ] || exit 1

step "symbols: every strong external definition in the libraries is in namespace velk"
for lib in "$prefix/$libdir"/libvelk_*.a; do
  # Weak (W, V, u) definitions are inline functions and template instantiations, which every
  # user of the same header may also emit; strong ones must all be ours (thunks to our virtual
  # functions, which a class with two bases has, included).
  stray=$(nm --defined-only --extern-only -C "$lib" 2>/dev/null |
    awk 'NF >= 3 && $2 ~ /^[TDBRS]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
    grep -v -E '^((typeinfo|typeinfo name|vtable|VTT|guard variable) for |(non-virtual|virtual|covariant return) thunk to )?velk::' || true)
  if [ -n "$stray" ]; then
    echo "$(basename "$lib") defines symbols outside namespace velk:"
    echo "$stray" | head -20
    status=1
  fi
done
[ $status = 0 ] || exit 1

# The prefix is a new temporary folder each run: paths under it are hashed relative to it, so
# that a compiler cache serves the header units of the previous run.
if [ -n "$launcher" ]; then export CCACHE_BASEDIR=$work; fi

step "CMake package: configure, build (every installed header on its own, and the program)"
cmake_args=(-S "$consumer" -B "$work/consumer-build" -G "$generator"
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE="$build_type"
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
if [ -n "$launcher" ]; then cmake_args+=(-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher"); fi
"$cmake" "${cmake_args[@]}"
found_dir=$(sed -n 's/^velk_storage_DIR:PATH=//p' "$work/consumer-build/CMakeCache.txt")
if [ "$found_dir" != "$prefix/$libdir/cmake/velk_storage" ]; then
  echo "the package was found at '$found_dir', not in the temporary prefix"
  exit 1
fi
"$cmake" --build "$work/consumer-build" --parallel "${VELK_JOBS:-2}"

step "CMake package: run"
"$work/consumer-build/consumer"

step "installed velkctl: status of a fresh schema"
vschema="velk_install_ctl_$$"
psql "$VELK_TEST_DATABASE_URL" -qc "CREATE SCHEMA $vschema" >/dev/null
case "$VELK_TEST_DATABASE_URL" in
  postgres://*\?* | postgresql://*\?*) ctl_url="$VELK_TEST_DATABASE_URL&search_path=$vschema" ;;
  postgres://* | postgresql://*) ctl_url="$VELK_TEST_DATABASE_URL?search_path=$vschema" ;;
  *) ctl_url="$VELK_TEST_DATABASE_URL search_path=$vschema" ;;
esac
VELK_DATABASE_URL="$ctl_url" "$prefix/bin/velkctl" migrate status
psql "$VELK_TEST_DATABASE_URL" -qc "DROP SCHEMA $vschema CASCADE" >/dev/null

step "pkg-config: compile and link with the compiler alone, run"
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
read -r -a pc_flags <<<"$(pkg-config --cflags --libs velk_storage)"
migrations=$(pkg-config --variable=migrationsdir velk_storage)
echo "pkg-config --cflags --libs velk_storage: ${pc_flags[*]}"
compile=()
if [ -n "$launcher" ]; then compile+=("$launcher"); fi
compile+=("$cxx" -std=c++23 -Wall -Wextra -Wpedantic -Werror -O0 -g0
  "-DVELK_INITIAL_MIGRATION_FILE=\"$migrations/00001_initial.sql\""
  "$consumer/main.cpp" -o "$work/consumer-pc" "${pc_flags[@]}")
"${compile[@]}"
"$work/consumer-pc"
