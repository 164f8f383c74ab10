#!/usr/bin/env bash
# Copies an executable's shared libraries, glibc's loader and C library included, into a folder,
# and records for each library the Debian package and source package it came from and its licence.
# Runs where the executable was built (the build machine, or the arm64 build root), since the
# libraries and dpkg's records are there.
#
#   bundle-libraries.sh OUT_DIR EXECUTABLE LOADER [RUNNER...]
#
# LOADER is the build system's dynamic loader; RUNNER (for example qemu-aarch64-static) runs it
# when it is of another architecture. Writes OUT_DIR/<soname> for every library, OUT_DIR/<loader>,
# and OUT_DIR.notices with one line per file: file|package|source|version|licence.
set -euo pipefail
OUT=$1 EXECUTABLE=$2 LOADER=$3
shift 3

fail() { echo "bundle-libraries: $*" >&2; exit 1; }

mkdir -p "$OUT"
listing=$("$@" "$LOADER" --list "$EXECUTABLE") || fail "the loader cannot list what $EXECUTABLE loads"
! grep -q 'not found' <<<"$listing" || fail "$EXECUTABLE needs libraries the build system lacks: $listing"

# "soname => /path (0x...)" for libraries, "/path (0x...)" for the loader, no path for the vDSO.
files=$(awk '$2 == "=>" && $3 ~ /^\// { print $1, $3; next } $1 ~ /^\// { n = split($1, p, "/"); print p[n], $1 }' <<<"$listing")
[ -n "$files" ] || fail "the loader listed no libraries for $EXECUTABLE"
: >"$OUT.notices"
while read -r name path; do
  install -m 0755 "$(readlink -f "$path")" "$OUT/$name"
  # dpkg records the path as the package installed it, which may be the link or its target.
  owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null) ||
    fail "no Debian package owns $path"
  package=${owner%%: *}
  read -r source version < <(dpkg-query -W -f='${source:Package} ${source:Version}\n' "$package")
  copyright=/usr/share/doc/${package%%:*}/copyright
  # The machine-readable copyright's licence for the package's files as a whole.
  licence=$(awk '/^Files: *\*[ \t]*$/ { whole = 1; next } whole && /^License:/ { sub(/^License: */, ""); print; exit }' \
    "$copyright" 2>/dev/null || true)
  echo "$name|${package%%:*}|$source|$version|${licence:-see its copyright file}" >>"$OUT.notices"
  mkdir -p "$OUT.copyright"
  cp "$copyright" "$OUT.copyright/$source" 2>/dev/null || true
done <<<"$files"
