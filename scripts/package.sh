#!/usr/bin/env bash
# Builds the installable plugin and writes tarrowin-qelmira-datasource-<version>.zip: the
# frontend, the release executable and every shared library it needs apart from the C library,
# under a top folder named after the plugin ID, ready to unpack into Grafana's plugins folder.
#
#   scripts/package.sh [OUTPUT_DIR]        (default: the repository root)
#
# QELMIRA_GLIBC_FLOOR (default 2.34) is the oldest glibc the package must run on: the build fails
# when the executable or a shipped library needs a newer symbol version. RELEASE_BUILD_DIR
# (default build/release) is the CMake build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
ID=tarrowin-qelmira-datasource
EXECUTABLE=gpx_qelmira_linux_amd64
GLIBC_FLOOR=${QELMIRA_GLIBC_FLOOR:-2.34}
BUILD=${RELEASE_BUILD_DIR:-build/release}
OUTPUT_DIR=$(mkdir -p "${1:-.}" && cd "${1:-.}" && pwd)

fail() { echo "package: $*" >&2; exit 1; }

version=$(node -p "require('./package.json').version")
[ "$version" = "$(node -p "require('./src/plugin.json').info.version")" ] ||
  fail "package.json and src/plugin.json disagree on the version"

bash scripts/install-frontend.sh
npm run --silent build

# The executable finds the libraries shipped beside it through its run path. DT_RPATH rather than
# DT_RUNPATH: only the former is also searched for the libraries' own dependencies.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELMIRA_TESTS=OFF -DQELMIRA_BENCH=OFF \
  -DQELMIRA_SANITIZE=OFF -DQELMIRA_TSAN=OFF \
  '-DCMAKE_BUILD_RPATH=$ORIGIN/lib' -DCMAKE_EXE_LINKER_FLAGS=-Wl,--disable-new-dtags
# The executable's path as the build names it. It is removed first: another build folder may write
# the same path (dist/), and Ninja would take that newer file for an up-to-date release build.
built=$(ninja -C "$BUILD" -t query gpx_qelmira | awk '/^  input:/ { take = 1; next } take { print $1; exit }')
[ -n "$built" ] || fail "the build has no target gpx_qelmira"
[[ $built = /* ]] || built=$BUILD/$built
rm -f "$built"
cmake --build "$BUILD" --target gpx_qelmira -j "$(nproc)"
[ -x "$built" ] || fail "no executable at $built after the build"
! nm -D "$built" | grep -q __asan_init || fail "$built is a sanitizer build"
[ "$(basename "$built")" = "$EXECUTABLE" ] || fail "the build names the executable $(basename "$built"), not $EXECUTABLE"

rpath=$(readelf -d "$built" | sed -n 's/.*(RPATH).*\[\(.*\)\]/\1/p')
[ "$rpath" = '$ORIGIN/lib' ] || fail "$built has run path '$rpath', not '\$ORIGIN/lib'"

stage=$ROOT/$BUILD/package
plugin=$stage/$ID
rm -rf "$stage"
mkdir -p "$plugin/lib"
cp src/plugin.json dist/module.js src/README.md CHANGELOG.md "$plugin/"
cp -r src/img "$plugin/img"
install -m 0755 "$built" "$plugin/$EXECUTABLE"

# Every library the executable loads, except glibc's own, whose copy must be the host's.
GLIBC_FAMILY='^(libc|libm|libpthread|libdl|librt|libresolv|libutil|libanl|libnsl|libmvec|ld-linux-x86-64)\.so'
ldd "$built" | awk '$2 == "=>" && $3 ~ /^\// { print $1, $3 }' | while read -r soname path; do
  if [[ ! $soname =~ $GLIBC_FAMILY ]]; then
    install -m 0644 "$(readlink -f "$path")" "$plugin/lib/$soname"
  fi
done

# The newest glibc symbol version each file needs; none may be newer than the floor.
newest_glibc() { objdump -T "$1" | { grep -o 'GLIBC_[0-9][0-9.]*' || true; } | sed 's/GLIBC_//' | sort -uV | tail -1; }
too_new=0
echo "glibc symbol versions needed (floor $GLIBC_FLOOR):"
for file in "$plugin/$EXECUTABLE" "$plugin"/lib/*; do
  needed=$(newest_glibc "$file")
  mark=""
  if [ -n "$needed" ] && [ "$(printf '%s\n%s\n' "$needed" "$GLIBC_FLOOR" | sort -V | tail -1)" != "$GLIBC_FLOOR" ]; then
    mark="  <- newer than $GLIBC_FLOOR"
    too_new=1
  fi
  printf '  %-40s %s%s\n' "${file#"$plugin"/}" "${needed:-none}" "$mark"
done
[ "$too_new" = 0 ] || fail "the package needs a glibc newer than $GLIBC_FLOOR (see above)"

zipfile=$OUTPUT_DIR/$ID-$version.zip
rm -f "$zipfile"
(cd "$stage" && zip -q -r -X "$zipfile" "$ID")
echo "$zipfile"
