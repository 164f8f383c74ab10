#!/usr/bin/env bash
# Writes the fixture frames and reads them with the Arrow project's JavaScript reader.
# Usage: run.sh <fixture program> <work folder>
set -euo pipefail
fixtures=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "SKIPPED: node and npm are not installed (scripts/install-deps.sh installs them)"
  exit 77
fi

mkdir -p "$work"
# Installs the reader only when the lock file changed since the last run.
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules/apache-arrow" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
fi
cp "$here/check.mjs" "$work/"

rm -rf "$work/frames"
mkdir "$work/frames"
"$fixtures" "$work/frames"
node "$work/check.mjs" "$work/frames"
