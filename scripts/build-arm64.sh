#!/usr/bin/env bash
# Cross-builds the backend and its launcher for linux/arm64 inside a Debian 12 root of their own
# (build/arm64-root, made once and kept): Debian cannot install libsimdjson-dev for amd64 and
# arm64 side by side, so the arm64 -dev packages live there, beside the amd64 build tools.
#
#   scripts/build-arm64.sh OUT_DIR
#
# Writes into OUT_DIR: launcher (the static launcher), lib/ (the executable, every library it
# loads and the loader, as the root's arm64 loader resolves them), lib.notices and lib.copyright/
# (see scripts/lib/bundle-libraries.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/debian-root.sh
OUT=$(mkdir -p "$1" && cd "$1" && pwd)
ROOT_DIR=${QELMIRA_ARM64_ROOT:-build/arm64-root}
# What cmake/Dependencies.cmake finds, for arm64, and the amd64 tools that run during the build.
PACKAGES=(
  crossbuild-essential-arm64 cmake ninja-build pkg-config qemu-user-static
  protobuf-compiler protobuf-compiler-grpc flatbuffers-compiler
  libgrpc++-dev:arm64 libprotobuf-dev:arm64 libsimdjson-dev:arm64 libflatbuffers-dev:arm64
  libcurl4-openssl-dev:arm64 libssl-dev:arm64 zlib1g-dev:arm64 libsqlite3-dev:arm64 libcpp-httplib-dev:arm64
  prometheus-cpp-dev:arm64
)

fail() { echo "build-arm64: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "making and entering the build root needs root (debootstrap, chroot, a mount namespace)"
for tool in debootstrap unshare; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh)"
done

root=$(mkdir -p "$(dirname "$ROOT_DIR")" && cd "$(dirname "$ROOT_DIR")" && pwd)/$(basename "$ROOT_DIR")
debian_root bookworm "$root" --variant=minbase || fail "cannot make the build root"
if [ "$(cat "$root/.packages" 2>/dev/null)" != "${PACKAGES[*]}" ]; then
  echo "installing the arm64 build packages into $root"
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  in_root "$root" sh -c 'dpkg --add-architecture arm64 && apt-get update -q &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@" && apt-get clean' \
    install "${PACKAGES[@]}" || fail "cannot install the build packages"
  echo "${PACKAGES[*]}" >"$root/.packages"
fi

# The sources as they are in this checkout, modification times kept so Ninja rebuilds only
# what changed since the last run.
rm -rf "$root/src"
mkdir -p "$root/src"
tar -C . --exclude=./build --exclude=./node_modules --exclude=./dist --exclude=./.git -cf - . | tar -C "$root/src" -xf -

in_root "$root" sh -c 'cmake -S /src -B /build -G Ninja -DCMAKE_TOOLCHAIN_FILE=/src/cmake/toolchains/linux-arm64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DQELMIRA_TESTS=OFF -DQELMIRA_BENCH=OFF >/dev/null &&
  cmake --build /build --target gpx_qelmira gpx_qelmira_launcher -j "$1"' build "$(nproc)" ||
  fail "the arm64 build failed"

rm -rf "$root/out"
mkdir -p "$root/out/lib"
install -m 0755 "$root/build/scripts/launcher/gpx_qelmira_launcher" "$root/out/launcher"
install -m 0755 "$root/build/dist/gpx_qelmira_linux_arm64" "$root/out/lib/"
in_root "$root" bash /src/scripts/lib/bundle-libraries.sh /out/lib /out/lib/gpx_qelmira_linux_arm64 \
  /lib/ld-linux-aarch64.so.1 qemu-aarch64-static || fail "cannot collect the arm64 libraries"
rm -rf "$OUT"
mkdir -p "$OUT"
cp -a "$root/out/." "$OUT/"
