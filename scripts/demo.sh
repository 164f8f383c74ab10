#!/usr/bin/env bash
# The demo: builds the release configuration, then runs the plugin under the host simulator
# with a health check, the query editor's three resource calls and a query over the last four
# weeks for all three characters of a profile, printing the frame as a table. Against the API
# double it also charts the profile's K/D by mode per day and a week of the double's clan.
#
# By default the plugin talks to the API double (bundled sample data over HTTPS on 127.0.0.1).
# With an API key (--api-key KEY or QELMIRA_API_KEY) it asks Bungie's real web API instead.
#
#   scripts/demo.sh [--api-key KEY] [--profile TYPE:ID] [--player NAME] [--no-deps]
set -euo pipefail
cd "$(dirname "$0")/.."

API_KEY=${QELMIRA_API_KEY:-}
CLAN=""
PROFILE=""
PLAYER=""
INSTALL_DEPS=1
while [ $# -gt 0 ]; do
  case "$1" in
    --api-key) API_KEY=$2; shift 2 ;;
    --profile) PROFILE=$2; shift 2 ;;
    --player) PLAYER=$2; shift 2 ;;
    --no-deps) INSTALL_DEPS=0; shift ;;
    -h | --help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "demo.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

if [ "$INSTALL_DEPS" = 1 ]; then bash scripts/install-deps.sh; fi

BUILD=build/release
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELMIRA_SANITIZE=OFF -DQELMIRA_TSAN=OFF \
  -DQELMIRA_TESTS=OFF -DQELMIRA_BENCH=OFF
cmake --build "$BUILD" -j "$(nproc)"
cmake --build "$BUILD" --target dist

PLUGIN=dist/gpx_qelmira_linux_amd64
SIMULATOR=$BUILD/tools/host-simulator/host-simulator
DOUBLE=$BUILD/tools/api-double/api-double
WORK=$(mktemp -d)
DOUBLE_PID=""
cleanup() {
  if [ -n "$DOUBLE_PID" ]; then
    kill "$DOUBLE_PID" 2>/dev/null || true
    wait "$DOUBLE_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

ENVIRONMENT=()
if [ -z "$API_KEY" ]; then
  echo "== Starting the API double"
  "$DOUBLE" --ca-file "$WORK/ca.pem" --clan-members 8 >"$WORK/origin" &
  DOUBLE_PID=$!
  for _ in $(seq 1 100); do
    [ -s "$WORK/origin" ] && break
    sleep 0.1
  done
  ORIGIN=$(head -n 1 "$WORK/origin")
  [ -n "$ORIGIN" ] || { echo "demo.sh: the API double did not start" >&2; exit 1; }
  echo "   serving at $ORIGIN"
  # The store on disk lives with the demo's other files, so that nothing is left behind in /tmp.
  ENVIRONMENT=(--env "QELMIRA_API_ORIGIN=$ORIGIN" --env "QELMIRA_SEARCH_ORIGIN=$ORIGIN"
    --env "SSL_CERT_FILE=$WORK/ca.pem" --env "GF_PLUGIN_CACHE_DIR=$WORK/store")
  API_KEY=demo-key
  PROFILE=${PROFILE:-3:4611686018400012345}
  PLAYER=${PLAYER:-Qelmira}
  CLAN=4107001  # the double's clan (tools/api-double/clan_data.h)
else
  echo "== Using Bungie's web API"
  PROFILE=${PROFILE:-2:4611686018522648296}
  PLAYER=${PLAYER:-Guardian}
fi
MEMBERSHIP_TYPE=${PROFILE%%:*}
MEMBERSHIP_ID=${PROFILE#*:}
PROFILE_BODY="{\"membershipType\":$MEMBERSHIP_TYPE,\"membershipId\":\"$MEMBERSHIP_ID\"}"

simulate() {
  "$SIMULATOR" --stderr-file "$WORK/plugin-stderr.log" "${ENVIRONMENT[@]}" \
    --plugin-id tarrowin-qelmira-datasource --secure-key apiKey --secure "apiKey=$API_KEY" "$@" \
    --plugin "$PLUGIN"
}

# The profile's character ids, for the query.
CHARACTERS=$(simulate --json resource --path list-characters --body "$PROFILE_BODY" |
  grep -o '\\"characterId\\":\\"[0-9]*\\"' | grep -o '[0-9][0-9]*' | head -n 3 | sed 's/.*/"&"/' | paste -sd, -)
[ -n "$CHARACTERS" ] || echo "demo.sh: the profile lists no characters" >&2

echo "== Health check, resources and a query over the last 4 weeks"
simulate \
  health \
  resource --path profile-search --body "{\"query\":\"$PLAYER\"}" \
  resource --path list-characters --body "$PROFILE_BODY" \
  resource --path list-activity-modes \
  query --ref A --from now-4w --to now \
  --json "{\"characters\":[$CHARACTERS],\"profile\":$PROFILE_BODY,\"activityMode\":0}"

echo "== K/D by mode per day over the last 2 weeks"
simulate query --ref B --from now-2w --to now --query-type statistics --json "{\"characters\":[$CHARACTERS],\
\"profile\":$PROFILE_BODY,\"activityMode\":0,\"stats\":[\"killsDeathsRatio\"],\"groupBy\":\"mode\",\"intervalMs\":86400000}"

if [ -n "$CLAN" ]; then
  echo "== The clan $CLAN: games and time played per member per day over the last week"
  simulate query --ref C --from now-7d --to now --query-type statistics \
    --json "{\"clan\":{\"groupId\":\"$CLAN\"},\"activityMode\":0,\"groupBy\":\"member\",\"intervalMs\":86400000}"
fi
