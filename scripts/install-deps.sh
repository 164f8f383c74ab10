#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  build-essential cmake ninja-build pkg-config git ca-certificates openssl \
  libgrpc++-dev protobuf-compiler-grpc protobuf-compiler libprotobuf-dev \
  libsimdjson-dev libflatbuffers-dev flatbuffers-compiler \
  libcurl4-openssl-dev libssl-dev libcpp-httplib-dev zlib1g-dev libsqlite3-dev prometheus-cpp-dev \
  libgtest-dev libgmock-dev libbenchmark-dev clang-19 libclang-rt-19-dev \
  chromium debootstrap qemu-user-static zip unzip
# Node.js with npm for the frontend: Debian's own unless the machine already has one (a Node.js
# package that bundles npm conflicts with Debian's npm package).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get install -y --no-install-recommends nodejs npm
fi
