#!/usr/bin/env bash
# Starts the packaged plugin as Grafana would on hosts it was not built on: the zip unpacked into
# Debian 11 and Debian 12 minbase roots and into a root with no C library at all, the plugin run
# there through chroot by the host simulator outside, talking to the API double by host name.
# The arm64 backend runs in the bare root under qemu-user-static.
#
#   roots.sh ZIP HOST_SIMULATOR API_DOUBLE CACHE_DIR
#
# The Debian roots are made once and kept in CACHE_DIR. Exit status 77: skipped (not root, or a
# tool or the Debian archive is missing).
set -euo pipefail
ZIP=$(realpath "$1") HOST_SIMULATOR=$(realpath "$2") API_DOUBLE=$(realpath "$3") CACHE_DIR=$4
REPO=$(cd "$(dirname "$0")/../.." && pwd)
ID=tarrowin-qelmira-datasource
PLUGINS=/var/lib/grafana/plugins
PLUGIN=$PLUGINS/$ID
HOST_NAME=api-double.test  # the double's certificate covers it (tools/api-double)
source "$REPO/scripts/lib/debian-root.sh"

skip() { echo "package.roots skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "chroot, mknod and debootstrap need root"
for tool in debootstrap unshare unzip qemu-aarch64-static; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh)"
done

work=$(mktemp -d)
double=""
debug_pid=""
cleanup() {
  [ -z "$debug_pid" ] || kill "$debug_pid" 2>/dev/null || true
  [ -z "$double" ] || { kill "$double" 2>/dev/null; wait "$double" 2>/dev/null; } || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$CACHE_DIR"
declare -A ROOTS=([debian11]=$CACHE_DIR/bullseye-minbase [debian12]=$CACHE_DIR/bookworm-minbase [bare]=$work/bare)
debian_root bullseye "${ROOTS[debian11]}" --variant=minbase || skip "debootstrap could not make a bullseye root"
debian_root bookworm "${ROOTS[debian12]}" --variant=minbase || skip "debootstrap could not make a bookworm root"

# Only what any Linux has: no C library, no loader, no /proc (the launcher then finds its folder
# through argv[0]), no certificates. qemu-user-static is itself static.
bare=${ROOTS[bare]}
mkdir -p "$bare/dev" "$bare/etc" "$bare/tmp" "$bare/usr/bin"
mknod -m 666 "$bare/dev/null" c 1 3
mknod -m 666 "$bare/dev/urandom" c 1 9
cp "$(command -v qemu-aarch64-static)" "$bare/usr/bin/"

"$API_DOUBLE" --ca-file "$work/ca.pem" >"$work/origin" &
double=$!
for _ in $(seq 100); do [ -s "$work/origin" ] && break; sleep 0.1; done
origin=$(head -1 "$work/origin")
[[ $origin == https://127.0.0.1:* ]] || { echo "the API double did not start"; exit 1; }
named_origin=https://$HOST_NAME:${origin##*:}

for name in "${!ROOTS[@]}"; do
  root=${ROOTS[$name]}
  rm -rf "${root:?}$PLUGINS" "$root/ca.pem"
  mkdir -p "$root$PLUGINS"
  unzip -q "$ZIP" -d "$root$PLUGINS"
  printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$HOST_NAME" >"$root/etc/hosts"
done
cp "$work/ca.pem" "${ROOTS[debian11]}/ca.pem"
cp "$work/ca.pem" "${ROOTS[debian12]}/ca.pem"

failures=0 total=0
check() { # NAME, then the command; prints the command's output when it fails
  local name=$1 out
  shift
  total=$((total + 1))
  if out=$("$@" 2>&1); then
    echo "ok   $name"
  else
    echo "FAIL $name"
    printf '     %s\n' "$out"
    failures=$((failures + 1))
  fi
}

# How a command starts inside a root: a Debian root gets /proc, as a running system has.
runner() { if [ "$1" = "$bare" ]; then echo chroot; else echo "$REPO/scripts/lib/in-root.sh"; fi; }
start() { "$(runner "$1")" "$@"; }

exited_cleanly() { grep -q '"event":"exit","ok":true,"exitCode":0,' ; }

# The plugin as the host names it, and the secure setting it reads.
SIMULATOR_PLUGIN=(--plugin-id tarrowin-qelmira-datasource --secure-key apiKey)
# The plugin's environment beyond the caller's, as arguments of env(1), for the next health check.
plugin_env=()
# expect_health ROOT WANT [SIMULATOR_OPTION...]: the handshake, one health check whose reply
# holds WANT, Shutdown and exit 0.
expect_health() {
  local root=$1 want=$2 reply
  shift 2
  reply=$(env "${plugin_env[@]}" "$HOST_SIMULATOR" "${SIMULATOR_PLUGIN[@]}" --json "$@" health -- "$(runner "$root")" "$root" "$PLUGIN/gpx_qelmira_linux_amd64") ||
    { echo "$reply"; return 1; }
  echo "$reply"
  grep -q '"event":"handshake"' <<<"$reply" && grep -qF "$want" <<<"$reply" &&
    exited_cleanly <<<"$reply"
}

# Everything the backend loads resolves inside the plugin folder, as the bundled loader sees it
# from inside the root.
loads_only_the_package() {
  local listing outside
  listing=$(start "$1" "$PLUGIN/ld-linux-x86-64.so.2" --inhibit-cache --library-path "$PLUGIN/lib/linux_amd64" \
    --list "$PLUGIN/lib/linux_amd64/gpx_qelmira_linux_amd64")
  outside=$(awk -v mine="$PLUGIN/" '/not found/ || ($2 == "=>" && index($3, mine) != 1)' <<<"$listing")
  [ -n "$listing" ] && [ -z "$outside" ] || { echo "${outside:-nothing listed}"; return 1; }
}

# Run with -debug, the backend records its address in standalone.txt in the plugin's top folder,
# where plugin.json is: what it finds beside its executable is found there, though it runs
# under the bundled loader.
debug_files_in_top_folder() {
  local root=$1
  rm -f "$root$PLUGIN/standalone.txt" "$root$PLUGIN/pid.txt"
  # Not through start(): a function run in the background is a subshell of its own, and $! would
  # name that subshell rather than the plugin, which would outlive the kill.
  "$(runner "$root")" "$root" "$PLUGIN/gpx_qelmira_linux_amd64" -debug >/dev/null 2>"$work/debug.log" &
  debug_pid=$!
  local written=no
  for _ in $(seq 100); do [ -s "$root$PLUGIN/standalone.txt" ] && { written=yes; break; }; sleep 0.1; done
  # Looked at before the stop: a plugin that stops cleanly takes its files away.
  kill "$debug_pid" 2>/dev/null || true
  wait "$debug_pid" 2>/dev/null || true
  debug_pid=""
  rm -f "$root$PLUGIN/standalone.txt" "$root$PLUGIN/pid.txt"
  [ "$written" = yes ] || { cat "$work/debug.log"; return 1; }
}

without_cert_file=(-u SSL_CERT_FILE -u SSL_CERT_DIR QELMIRA_API_ORIGIN="$named_origin")

for name in debian11 debian12 bare; do
  root=${ROOTS[$name]}
  check "$name: nothing loads from the root" loads_only_the_package "$root"
  check "$name: handshake, health without a key (\"API key not configured\"), Shutdown, exit 0" \
    expect_health "$root" '"message":"API key not configured"'
  check "$name: standalone.txt is written in the plugin's top folder" debug_files_in_top_folder "$root"
done
plugin_env=(-u SSL_CERT_DIR SSL_CERT_FILE=/ca.pem QELMIRA_API_ORIGIN="$named_origin")
for name in debian11 debian12; do
  check "$name: health with a key, the double reached as $HOST_NAME through /etc/hosts" \
    expect_health "${ROOTS[$name]}" '"message":"Data source is working"' --secure apiKey=key
done

# The bare root has no certificates until a test puts the double's CA where a distribution keeps
# its bundle.
plugin_env=("${without_cert_file[@]}")
check "bare: no CA certificates anywhere: the health check says so" \
  expect_health "$bare" 'no CA certificates were found' --secure apiKey=key
mkdir -p "$bare/etc/pki/tls/certs"
cp "$work/ca.pem" "$bare/etc/pki/tls/certs/ca-bundle.crt"
check "bare: the CA only at Red Hat's path, no SSL_CERT_FILE" \
  expect_health "$bare" '"message":"Data source is working"' --secure apiKey=key
rm -rf "$bare/etc/pki"
mkdir -p "$bare/etc/ssl"
cp "$work/ca.pem" "$bare/etc/ssl/cert.pem"
check "bare: the CA only at Alpine's path, no SSL_CERT_FILE" \
  expect_health "$bare" '"message":"Data source is working"' --secure apiKey=key

# Under qemu the launcher's execve of an arm64 loader would need binfmt_misc, which a build
# machine may not have: the arm64 loader is run through qemu directly, as the launcher would.
# The double's CA is still at Alpine's path.
arm64_health() {
  local reply
  reply=$(env "${without_cert_file[@]}" "$HOST_SIMULATOR" "${SIMULATOR_PLUGIN[@]}" --json --secure apiKey=key health -- \
    chroot "$bare" /usr/bin/qemu-aarch64-static "$PLUGIN/ld-linux-aarch64.so.1" --inhibit-cache \
    --library-path "$PLUGIN/lib/linux_arm64" --argv0 "$PLUGIN/gpx_qelmira_linux_arm64" \
    "$PLUGIN/lib/linux_arm64/gpx_qelmira_linux_arm64") || { echo "$reply"; return 1; }
  echo "$reply"
  grep -q '"message":"Data source is working"' <<<"$reply" && exited_cleanly <<<"$reply"
}
check "bare: the arm64 backend under qemu: health check against the double" arm64_health

# The launcher's own failures: one line on stderr and a non-zero status.
launcher_fails() { # WANT, then the plugin's files to copy beside the launcher
  local want=$1 dir=$work/broken status=0
  shift
  rm -rf "$dir"
  mkdir -p "$dir/lib/linux_amd64"
  install -m 0755 "$bare$PLUGIN/gpx_qelmira_linux_amd64" "$dir/"
  for name; do cp -a "$bare$PLUGIN/$name" "$dir/$name"; done
  "$dir/gpx_qelmira_linux_amd64" >/dev/null 2>"$work/stderr" || status=$?
  [ "$status" -ne 0 ] && [ "$(wc -l <"$work/stderr")" -eq 1 ] && grep -qF "$want" "$work/stderr" ||
    { echo "status $status: $(cat "$work/stderr")"; return 1; }
}
check "launcher without the backend: one line, non-zero status" launcher_fails "cannot run the backend"
check "launcher without the loader: one line, non-zero status" \
  launcher_fails "cannot run the bundled loader" lib/linux_amd64/gpx_qelmira_linux_amd64
# Without /proc and started by a bare name, the launcher cannot know where it is.
by_bare_name() {
  local status=0
  env PATH="$PLUGIN" "$(command -v chroot)" "$bare" gpx_qelmira_linux_amd64 >/dev/null 2>"$work/stderr" || status=$?
  [ "$status" -ne 0 ] && [ "$(wc -l <"$work/stderr")" -eq 1 ] && grep -qF "cannot find its own folder" "$work/stderr" ||
    { echo "status $status: $(cat "$work/stderr")"; return 1; }
}
check "bare: launcher started by a bare name without /proc: one line, non-zero status" by_bare_name

echo "$((total - failures)) passed, $failures failed"
[ "$failures" = 0 ]
