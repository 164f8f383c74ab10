#!/usr/bin/env bash
# Installs the frontend's npm packages exactly as package-lock.json pins them. Skipped when
# node_modules already holds that lock's install, since `npm ci` always starts from nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
stamp=node_modules/.installed-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
npm ci --no-audit --no-fund
echo "$want" > "$stamp"
