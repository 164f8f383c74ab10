#!/usr/bin/env bash
# Builds the installable plugin and writes tarrowin-qelmira-datasource-<version>.zip: the
# frontend and, for linux/amd64 and linux/arm64, the backend with every library it loads, glibc
# included, under a top folder named after the plugin ID, ready to unpack into Grafana's plugins
# folder on any x86-64 or arm64 Linux, whatever C library the host has, or none.
#
#   scripts/package.sh [OUTPUT_DIR]        (default: the repository root)
#
# Layout, per architecture ARCH (amd64, arm64):
#   gpx_qelmira_linux_ARCH              the static launcher Grafana starts (scripts/launcher)
#   ld-linux-*.so.*                     glibc's loader, which the launcher runs the backend with
#   lib/linux_ARCH/gpx_qelmira_linux_ARCH, lib/linux_ARCH/*.so.*   the backend and its libraries
#
# RELEASE_BUILD_DIR (default build/release) is the CMake build folder for amd64; the arm64 build
# has a Debian root of its own (scripts/build-arm64.sh). QELMIRA_ARCHITECTURES (default
# "amd64 arm64") limits the package to some of them, for quicker local runs.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
ID=tarrowin-qelmira-datasource
BUILD=${RELEASE_BUILD_DIR:-build/release}
ARCHITECTURES=${QELMIRA_ARCHITECTURES:-amd64 arm64}
OUTPUT_DIR=$(mkdir -p "${1:-.}" && cd "${1:-.}" && pwd)

fail() { echo "package: $*" >&2; exit 1; }

declare -A LOADER=([amd64]=ld-linux-x86-64.so.2 [arm64]=ld-linux-aarch64.so.1)
# How the build machine runs each architecture's programs.
declare -A RUNNER=([amd64]="" [arm64]=qemu-aarch64-static)
# Licences of the shipped Debian sources whose copyright file is not machine-readable.
declare -A LICENCE=(
  [glibc]="LGPL-2.1+" [gcc-12]="GPL-3+ with the GCC Runtime Library Exception 3.1" [krb5]="MIT"
  [gnutls28]="LGPL-2.1+" [rtmpdump]="LGPL-2.1+" [c-ares]="MIT" [libtasn1-6]="LGPL-2.1+"
)

version=$(node -p "require('./package.json').version")

bash scripts/install-frontend.sh
npm run --silent build
for file in plugin.json module.js module.js.map README.md CHANGELOG.md LICENSE img dashboards; do
  [ -e "dist/$file" ] || fail "the frontend build wrote no dist/$file"
done
[ "$(node -p "require('./dist/plugin.json').info.version")" = "$version" ] ||
  fail "dist/plugin.json does not carry the version $version"

stage=$ROOT/build/package
plugin=$stage/$ID
rm -rf "$stage"
mkdir -p "$plugin"
cp -r dist/plugin.json dist/module.js dist/module.js.map dist/README.md dist/CHANGELOG.md dist/LICENSE dist/img dist/dashboards "$plugin/"

# build/package/parts/ARCH: launcher, lib/ (backend, libraries, loader), lib.notices, lib.copyright/
build_amd64() {
  local out=$1 built
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELMIRA_TESTS=OFF -DQELMIRA_BENCH=OFF \
    -DQELMIRA_SANITIZE=OFF -DQELMIRA_TSAN=OFF -DCMAKE_BUILD_RPATH= -DCMAKE_EXE_LINKER_FLAGS= >/dev/null
  # The executable's path as the build names it. It is removed first: another build folder may
  # write the same path (dist/), and Ninja would take that newer file for an up-to-date build.
  built=$(ninja -C "$BUILD" -t query gpx_qelmira | awk '/^  input:/ { take = 1; next } take { print $1; exit }')
  [ -n "$built" ] || fail "the build has no target gpx_qelmira"
  [[ $built = /* ]] || built=$BUILD/$built
  rm -f "$built"
  cmake --build "$BUILD" --target gpx_qelmira gpx_qelmira_launcher -j "$(nproc)"
  [ -x "$built" ] || fail "no executable at $built after the build"
  ! nm -D "$built" | grep -q __asan_init || fail "$built is a sanitizer build"
  mkdir -p "$out/lib"
  install -m 0755 "$BUILD/scripts/launcher/gpx_qelmira_launcher" "$out/launcher"
  install -m 0755 "$built" "$out/lib/gpx_qelmira_linux_amd64"
  bash scripts/lib/bundle-libraries.sh "$out/lib" "$out/lib/gpx_qelmira_linux_amd64" "/lib64/${LOADER[amd64]}"
}
build_arm64() { bash scripts/build-arm64.sh "$1"; }

for arch in $ARCHITECTURES; do
  [ -n "${LOADER[$arch]:-}" ] || fail "no build for architecture $arch (known: ${!LOADER[*]})"
  part=$stage/parts/$arch
  "build_$arch" "$part"
  executable=gpx_qelmira_linux_$arch
  libraries=$plugin/lib/linux_$arch
  mkdir -p "$libraries"
  install -m 0755 "$part/launcher" "$plugin/$executable"
  # The loader sits in the top folder: run by it, the backend's /proc/self/exe names the loader,
  # and what the backend looks for beside its executable must be found in the top folder.
  mv "$part/lib/${LOADER[$arch]}" "$plugin/"
  cp -a "$part/lib/." "$libraries/"
  mkdir -p "$plugin/licenses"
  cp -n "$part/lib.copyright/"* "$plugin/licenses/"
  sed "s/^/$arch|/" "$part/lib.notices" >>"$stage/notices"

  # The one check that matters wherever the package runs: the launcher needs nothing from the
  # host, and everything the backend loads resolves inside the package.
  readelf -l "$plugin/$executable" | grep -q 'Requesting program interpreter' &&
    fail "$executable is not a static executable"
  # shellcheck disable=SC2086 # the runner is a command word or nothing
  listing=$(${RUNNER[$arch]} "$plugin/${LOADER[$arch]}" --inhibit-cache --library-path "$libraries" \
    --list "$libraries/$executable") || fail "the bundled loader cannot list what $executable loads"
  outside=$(awk -v mine="$plugin/" '
    /not found/ { print; next }
    $2 == "=>" && $3 ~ /^\// && index($3, mine) != 1 { print }' <<<"$listing")
  [ -z "$outside" ] || fail "$executable loads libraries from outside the package: $outside"
  echo "linux/$arch: $(grep -c '=>' <<<"$listing") libraries, all inside the package"
done

# Every shipped library with its licence and where its source is, as the LGPL asks.
{
  echo "# Third-party software in this package"
  echo
  echo "The backend and its launchers are licensed under the Apache License 2.0 (LICENSE). The libraries"
  echo "under lib/ are shipped unmodified from Debian 12's binary packages; each source package is at"
  echo "https://snapshot.debian.org/package/SOURCE/VERSION/ and with \`apt-get source SOURCE=VERSION\`."
  echo "Their copyright notices and licence texts are in licenses/SOURCE."
  echo
  echo "The launchers (gpx_qelmira_linux_*) are linked statically with glibc (LGPL-2.1+). Their source is"
  echo "scripts/launcher/launcher.c in the repository; relinking one needs only that file and libc.a from the"
  echo "same glibc version (Debian's libc6-dev)."
  for arch in $ARCHITECTURES; do
    echo
    echo "## linux/$arch (lib/linux_$arch)"
    echo
    echo "| file | Debian package | source package | version | licence | source |"
    echo "|---|---|---|---|---|---|"
    grep "^$arch|" "$stage/notices" | sort -t'|' -k2,2 | while IFS='|' read -r _ file package source version licence; do
      [ "$licence" != "see its copyright file" ] || licence=${LICENCE[$source]:-$licence}
      echo "| $file | $package | $source | $version | $licence | https://snapshot.debian.org/package/$source/${version//:/%3A}/ |"
    done
  done
} >"$plugin/NOTICES.md"

zipfile=$OUTPUT_DIR/$ID-$version.zip
rm -f "$zipfile"
(cd "$stage" && zip -q -r -X "$zipfile" "$ID")
echo "$zipfile"
