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
  libcurl4-openssl-dev libssl-dev libcpp-httplib-dev zlib1g-dev \
  libgtest-dev libgmock-dev libbenchmark-dev clang-19 libclang-rt-19-dev \
  nodejs npm chromium debootstrap zip unzip
