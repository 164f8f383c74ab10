# Debian roots made with debootstrap and kept between runs, and commands run inside them.
# Sourced by the scripts that need them; every function returns non-zero on failure.

# The archive apt already uses: the URI of the first deb822 source or sources.list line that
# serves Debian's main archive. Older suites (bullseye) are served from the same archive.
debian_mirror() {
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk '
      /^URIs:/ { uri = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+$/) main = 1 }
      /^$/ { if (main && uri) { print uri; exit } main = 0; uri = "" }
      END { if (main && uri) print uri }' "$file"
  done
  awk '$1 == "deb" && $3 ~ /^[a-z]+$/ && $2 ~ /debian\/?$/ { print $2 }' /etc/apt/sources.list 2>/dev/null || true
}

# debian_root SUITE DIR [DEBOOTSTRAP_OPTION...]: makes DIR a root of SUITE unless an earlier run
# finished one there with the same options. A failed run leaves nothing behind.
debian_root() {
  local suite=$1 dir=$2 url stamp
  shift 2
  stamp="$suite $*"
  if [ -f "$dir/.complete" ] && [ "$(cat "$dir/.complete")" = "$stamp" ]; then
    return 0
  fi
  url=$(debian_mirror | head -1)
  [ -n "$url" ] || { echo "no Debian archive in /etc/apt/sources.list(.d)" >&2; return 1; }
  rm -rf "$dir"
  mkdir -p "$(dirname "$dir")"
  echo "making a $suite root from $url in $dir (kept for later runs)"
  if ! debootstrap "$@" "$suite" "$dir" "$url" >"$dir.debootstrap.log" 2>&1; then
    tail -5 "$dir.debootstrap.log" >&2
    rm -rf "$dir"
    return 1
  fi
  echo "$stamp" >"$dir/.complete"
}

# in_root DIR COMMAND...: COMMAND chrooted in DIR with /proc mounted (see in-root.sh).
in_root() { "$(dirname "${BASH_SOURCE[0]}")/in-root.sh" "$@"; }
