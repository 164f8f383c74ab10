#!/usr/bin/env bash
# Starts the packaged executable as Grafana would on a bare Debian: the zip unpacked into a
# minimal root (debootstrap's minbase), the plugin run there through chroot by the host simulator,
# up to a health check, which a data source without a key answers "API key not configured".
#
#   minimal-root.sh ZIP HOST_SIMULATOR CACHE_DIR
#
# The root is made once and kept in CACHE_DIR. Exit status 77: skipped (not root, no debootstrap,
# or the Debian mirror cannot be reached).
set -euo pipefail
ZIP=$1 HOST_SIMULATOR=$2 CACHE_DIR=$3
ID=tarrowin-qelmira-datasource
EXECUTABLE=gpx_qelmira_linux_amd64
SUITE=bookworm
PLUGINS=/var/lib/grafana/plugins

skip() { echo "package.minimal_root skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "chroot and debootstrap need root"
command -v debootstrap >/dev/null || skip "debootstrap is not installed (Debian package \"debootstrap\")"

# The mirror apt already uses: the first deb822 source or sources.list line that serves the suite.
mirror() {
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk -v suite="$SUITE" '
      /^URIs:/ { uri = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) found = 1 }
      /^$/ { if (found && uri) { print uri; exit } found = 0; uri = "" }
      END { if (found && uri) print uri }' "$file"
  done
  awk -v suite="$SUITE" '$1 == "deb" && $3 == suite { print $2 }' /etc/apt/sources.list 2>/dev/null || true
}

root=$CACHE_DIR/$SUITE-minbase
if [ ! -f "$root/.complete" ]; then
  url=$(mirror | head -1)
  [ -n "$url" ] || skip "no apt source for $SUITE in /etc/apt/sources.list(.d)"
  rm -rf "$root"
  mkdir -p "$CACHE_DIR"
  echo "making a $SUITE minbase root from $url (kept in $root)"
  if ! debootstrap --variant=minbase "$SUITE" "$root" "$url" >"$CACHE_DIR/debootstrap.log" 2>&1; then
    tail -5 "$CACHE_DIR/debootstrap.log"
    rm -rf "$root"
    skip "debootstrap could not make the root from $url (log above)"
  fi
  touch "$root/.complete"
fi

# A running system has /proc; the loader needs it to find the executable's own folder ($ORIGIN).
mountpoint -q "$root/proc" || mount -t proc proc "$root/proc"
trap 'umount "$root/proc"' EXIT

rm -rf "${root:?}$PLUGINS"
mkdir -p "$root$PLUGINS"
unzip -q "$ZIP" -d "$root$PLUGINS"
plugin=$PLUGINS/$ID/$EXECUTABLE

failures=0
check() { # NAME, then the command; prints the command's output when it fails
  local name=$1 out
  shift
  if out=$("$@" 2>&1); then
    echo "ok   $name"
  else
    echo "FAIL $name"
    printf '     %s\n' "$out"
    failures=$((failures + 1))
  fi
}

# Every library but glibc's must come from the package, not from the root.
foreign_libraries() {
  chroot "$root" env LD_TRACE_LOADED_OBJECTS=1 "$plugin" |
    awk -v mine="$PLUGINS/$ID/lib/" '$2 == "=>" && index($3, mine) != 1 { print $1 }' |
    grep -vE '^(libc|libm|libpthread|libdl|librt|libresolv|libutil|libanl|libnsl|libmvec|ld-linux-x86-64)\.so' || true
}
libraries_from_package() {
  local foreign
  foreign=$(foreign_libraries)
  [ -z "$foreign" ] || { echo "loaded from the root: $foreign"; return 1; }
}
check "every library but glibc's loads from the package" libraries_from_package

health_without_key() {
  local reply
  reply=$("$HOST_SIMULATOR" --json health -- chroot "$root" "$plugin")
  echo "$reply"
  grep -q '"status":"ERROR"' <<<"$reply" && grep -q '"message":"API key not configured"' <<<"$reply"
}
check "health check in the minimal root: API key not configured" health_without_key

total=2
echo "$((total - failures)) passed, $failures failed"
[ "$failures" = 0 ]
