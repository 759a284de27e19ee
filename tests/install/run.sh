#!/usr/bin/env bash
# Installs a build tree into a fresh temporary prefix, checks what was installed, then builds
# the outside project in CONSUMER against it (CMake package, and pkg-config with the compiler
# alone) and runs both programs. Needs VELK_TEST_DATABASE_URL. Run by CTest (tests/install).
#
# --flavour shared: first configures and builds the tree of --source in --build-dir with
# BUILD_SHARED_LIBS=ON (the libraries and the programs, warnings as errors, the compiler flags
# of --config-flags and the launcher of --launcher), then installs that. Besides the file list,
# it checks the libraries' SONAME links and their dynamic symbols: only namespace velk, never a
# package-private class, every error sentinel the library defines exported (a hidden one is a
# copy of its own, and Is() would not match the consumer's). The programs find the libraries
# through their RUNPATH (CMake package) or LD_LIBRARY_PATH (pkg-config).
set -euo pipefail

build_type="" launcher="" libdir=lib generator=Ninja cxx=c++ cmake=cmake flavour=static
source_dir="" config_flags=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$2 ;;
    --flavour) flavour=$2 ;;
    --source) source_dir=$2 ;;
    --config-flags) config_flags=$2 ;;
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

case "$flavour" in
  static) ;;
  shared)
    step "configure and build the shared libraries in $build"
    # The build directory is kept between runs: a second run rebuilds nothing. Beside the
    # project's build tree at the same depth, its compiles match that tree's for the compiler
    # cache, which hashes paths relative to the project.
    shared_args=(-S "$source_dir" -B "$build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx"
      -DCMAKE_BUILD_TYPE="$build_type" -DBUILD_SHARED_LIBS=ON -DVELK_BUILD_TESTS=OFF
      -DVELK_BUILD_BENCH=OFF -DVELK_WERROR=ON -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher")
    if [ -n "$build_type" ]; then
      shared_args+=("-DCMAKE_CXX_FLAGS_$(echo "$build_type" | tr '[:lower:]' '[:upper:]')=$config_flags")
    fi
    "$cmake" "${shared_args[@]}" >"$work/configure.log" || {
      cat "$work/configure.log"
      exit 1
    }
    "$cmake" --build "$build" --parallel "${VELK_JOBS:-2}"
    ;;
  *) echo "run.sh: --flavour must be static or shared" >&2; exit 2 ;;
esac

step "install into $prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log"
  exit 1
}

step "installed files"
(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$work/installed"
# Lines "static:PATTERN" and "shared:PATTERN" belong to one flavour of the install only.
mapfile -t patterns < <(awk -v flavour="$flavour" '
  /^#/ || /^$/ { next }
  /^[a-z]+:/ { i = index($0, ":"); if (substr($0, 1, i - 1) == flavour) print substr($0, i + 1); next }
  { print }' "$expected")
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

# A symbol of ours: in namespace velk, or the type information, table or thunk of one.
ours='^((typeinfo|typeinfo name|vtable|VTT|guard variable) for |(non-virtual|virtual|covariant return) thunk to )?velk::'
if [ "$flavour" = static ]; then
  step "symbols: every strong external definition in the libraries is in namespace velk"
  for lib in "$prefix/$libdir"/libvelk_*.a; do
    # Weak (W, V, u) definitions are inline functions and template instantiations, which every
    # user of the same header may also emit; strong ones must all be ours (thunks to our virtual
    # functions, which a class with two bases has, included).
    stray=$(nm --defined-only --extern-only -C "$lib" 2>/dev/null |
      awk 'NF >= 3 && $2 ~ /^[TDBRS]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
      grep -v -E "$ours" || true)
    if [ -n "$stray" ]; then
      echo "$(basename "$lib") defines symbols outside namespace velk:"
      echo "$stray" | head -20
      status=1
    fi
  done
  [ $status = 0 ] || exit 1
else
  step "shared libraries: SONAME and links"
  version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' \
    "$prefix/$libdir/cmake/velk_storage/velk_storage-config-version.cmake")
  soversion=${version%.*}
  for name in platform pg domain storage; do
    lib=$prefix/$libdir/libvelk_$name.so
    soname=$(readelf -d "$lib.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    if [ "$soname" != "libvelk_$name.so.$soversion" ] || [ ! -f "$lib.$version" ] ||
      [ -L "$lib.$version" ] || [ "$(readlink "$lib.$soversion")" != "libvelk_$name.so.$version" ] ||
      [ "$(readlink "$lib")" != "libvelk_$name.so.$soversion" ]; then
      echo "libvelk_$name: SONAME '$soname' or its links are not libvelk_$name.so -> .so.$soversion -> .so.$version"
      ls -l "$prefix/$libdir/libvelk_$name".*
      status=1
    fi
  done
  [ $status = 0 ] || exit 1

  step "shared libraries: only the public API is exported"
  # Package-private classes and functions, none of which an installed header declares: their
  # members, type information and tables, and the functions themselves.
  names='storage::(pg[A-Z][A-Za-z]*Store|callRecorder|metered[A-Za-z]*|PgStore::Metered)\b'
  names+='|pg::(serverConn|connHandle|connConfig|poolCore|wakeSignal|cancelRequest|rowsState)\b'
  names+='|(Quote|TrimSpaceView|LeadingSpaceLength|DecodeRune|AppendRune|ToLower)\('
  names+='|metrics::(EscapeLabelValue|EscapeHelp|FormatValue)\('
  private="^((typeinfo|typeinfo name|vtable|VTT|guard variable) for |(non-virtual|virtual) thunk to )?velk::($names)"
  # The error sentinels the installed headers declare, with their namespaces.
  sentinels=$(find "$prefix/include" -name '*.hpp' -exec awk '
    /^namespace velk[a-z:]* \{/ { ns = $2 }
    /^}  \/\/ namespace/ { ns = "" }
    /inline constexpr Sentinel [A-Za-z]+\{/ {
      match($0, /Sentinel [A-Za-z]+/); print ns "::" substr($0, RSTART + 9, RLENGTH - 9)
    }' {} + | sort -u)
  if [ -z "$sentinels" ]; then echo "no error sentinel found in the installed headers"; exit 1; fi
  # Besides ours, weak definitions (W, V, u) of the standard library's templates, instantiated
  # for its own types or for exported ones of ours: every user of the same headers emits them,
  # and the loader makes them one (as the library relies on for some, such as the tag that
  # make_shared compares by address); kept to itself, each library would have its own.
  standard='^((typeinfo|typeinfo name|vtable|VTT) for )?([^(]* )?(std|__gnu_cxx)::'
  for lib in "$prefix/$libdir"/libvelk_*.so; do
    dynamic=$(nm -D --defined-only -C "$lib" | awk 'NF >= 3 { $1 = ""; sub(/^ /, ""); print }')
    exported=$(echo "$dynamic" | cut -c3-)
    if [ -z "$dynamic" ]; then echo "$(basename "$lib") exports nothing"; status=1; fi
    stray=$( (echo "$dynamic" | grep -v -E '^[WVu] ' | cut -c3- | grep -v -E "$ours"
      echo "$dynamic" | grep -E '^[WVu] ' | cut -c3- | grep -v -E "$ours|$standard") || true)
    if [ -n "$stray" ]; then
      echo "$(basename "$lib") exports symbols outside namespace velk:"
      echo "$stray" | head -20
      status=1
    fi
    leaked=$(echo "$exported" | grep -E "$private" || true)
    if [ -n "$leaked" ]; then
      echo "$(basename "$lib") exports package-private symbols:"
      echo "$leaked" | head -20
      status=1
    fi
    defined=$(nm --defined-only -C "$lib" | awk 'NF >= 3 { $1 = ""; $2 = ""; sub(/^  /, ""); print }')
    while read -r sentinel; do
      if grep -qxF "$sentinel" <<<"$defined" && ! grep -qxF "$sentinel" <<<"$exported"; then
        echo "$(basename "$lib") defines $sentinel hidden (declare it VELK_EXPORT)"
        status=1
      fi
    done <<<"$sentinels"
  done
  [ $status = 0 ] || exit 1
fi

# The prefix is a new temporary folder each run: paths under it are hashed relative to it, so
# that a compiler cache serves the header units of the previous run.
if [ -n "$launcher" ]; then export CCACHE_BASEDIR=$work; fi

# Every installed header compiles on its own in the static flavour; the shared one has the same
# headers (its export macro is compiled by the libraries themselves), so it builds the program.
consumer_targets=() what="every installed header on its own, and the program"
if [ "$flavour" = shared ]; then
  consumer_targets=(--target consumer --target runtime_consumer) what="the programs"
fi
step "CMake package: configure, build ($what)"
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
"$cmake" --build "$work/consumer-build" --parallel "${VELK_JOBS:-2}" "${consumer_targets[@]}"

step "CMake package: run"
"$work/consumer-build/consumer"
"$work/consumer-build/runtime_consumer"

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
# A program linked with -L alone finds shared libraries through the loader's path.
if [ "$flavour" = shared ]; then export LD_LIBRARY_PATH="$prefix/$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"; fi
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
read -r -a pc_runtime_flags <<<"$(pkg-config --cflags --libs velk_runtime)"
echo "pkg-config --cflags --libs velk_runtime: ${pc_runtime_flags[*]}"
compile=()
if [ -n "$launcher" ]; then compile+=("$launcher"); fi
compile+=("$cxx" -std=c++23 -Wall -Wextra -Wpedantic -Werror -O0 -g0
  "$consumer/runtime.cpp" -o "$work/runtime-consumer-pc" "${pc_runtime_flags[@]}")
"${compile[@]}"
"$work/runtime-consumer-pc"
