#!/usr/bin/env bash
# Opens the tray menu of the real `velnor` under a virtual X display with a
# tray host (Xvfb, trayer), clicks its icon (xdotool) and keeps a screenshot
# of the opened menu as a test artefact. The stand-in node beside the app
# answers with a status of a lending node in a serving pool.
#
#   tray_menu_screenshot.sh BIN_DIR STANDIN OUT_PNG
#
# Exits 77 (skipped) when the display tools or a private network are missing.
set -euo pipefail

bin_dir=$1
standin=$2
out=$3

for tool in Xvfb trayer xdotool ip; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed" >&2
    exit 77
  fi
done

# The app's port 17080 is fixed: run in a network namespace of our own.
if [ -z "${TRAY_SHOT_INSIDE:-}" ]; then
  if ! unshare -rn true 2>/dev/null; then
    echo "skipped: no private network namespace" >&2
    exit 77
  fi
  TRAY_SHOT_INSIDE=1 exec unshare -rn "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $1 seconds for the command after it to succeed.
wait_until() {
  local limit=$1; shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    if [ $SECONDS -ge $deadline ]; then return 1; fi
    sleep 0.1
  done
}

export TMPDIR=$work
display_number=$((200 + RANDOM % 500))
Xvfb ":$display_number" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=":$display_number"
wait_until 20 xdotool getdisplaygeometry >/dev/null 2>&1 || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }

trayer --edge top --align right --widthtype request --height 40 --transparent false \
  --tint 0xdddddd --SetDockType true >"$work/trayer.log" 2>&1 &
pids+=($!)
wait_until 20 sh -c 'xdotool search --class trayer >/dev/null 2>&1' || { echo "trayer did not start" >&2; exit 1; }

mkdir -p "$work/app" "$work/home" "$work/run"
chmod 700 "$work/run"
ln "$bin_dir/velnor" "$work/app/velnor" 2>/dev/null || cp "$bin_dir/velnor" "$work/app/velnor"
cp "$standin" "$work/app/velnor-node"
cat >"$work/status.json" <<'JSON'
{"lending": true, "paused": null, "budget_bytes": 8000000000, "memory_fraction": 0.5,
 "disk_pct": 20, "pause_on_battery": true, "pause_on_low_power": true,
 "dashboard": "https://hub.velnor.invalid/node/1",
 "engine": {"connected": true, "state": {"state": "ready", "model": "Demo", "role": "head"}},
 "pool": {"state": "serving", "model_name": "Qwen3.6 35B", "nodes_lending": 3},
 "disk": {"models_dir": "/home/u/.velnor/models", "total_bytes": 500000000000,
          "free_bytes": 120000000000, "limit_bytes": 100000000000, "margin_bytes": 20000000000,
          "models": [{"id": "q", "bytes": 38000000000, "partial": false}],
          "needs": [{"id": "q", "name": "Qwen3.6 35B", "bytes": 38000000000}]}}
JSON
cat >"$work/balance.json" <<'JSON'
{"credits": {"balance": 1234567}, "totals": {"earned_today": 8912}}
JSON

export STANDIN_RECORD="$work/record.jsonl" STANDIN_STATUS="$work/status.json" \
  STANDIN_BALANCE="$work/balance.json"
# The node runs before the app starts, so that the first poll is answered
# and reads the balance too.
"$work/app/velnor-node" pool >"$work/node.log" 2>&1 &
pids+=($!)
listening() { grep -q '"listening"' "$work/record.jsonl" 2>/dev/null; }
wait_until 30 listening || { echo "the stand-in node did not start" >&2; exit 1; }

HOME="$work/home" XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=xcb \
  "$work/app/velnor" >"$work/velnor.log" 2>&1 &
tray=$!
pids+=($tray)

# Rendered at least once with the node's answer and the balance.
answered() {
  grep -q '"path": "/balance"' "$work/record.jsonl" 2>/dev/null &&
    [ "$(grep -c '"path": "/status"' "$work/record.jsonl" 2>/dev/null)" -ge 2 ]
}
wait_until 60 answered || { echo "the tray app never polled the node" >&2; cat "$work/velnor.log" >&2; exit 1; }

# The icon is embedded in trayer's window: click the middle of it.
icon_window() { xdotool search --class velnor 2>/dev/null | head -1; }
wait_until 20 sh -c '[ -n "$(xdotool search --class velnor 2>/dev/null)" ]' || { echo "no tray icon window" >&2; exit 1; }
icon=$(icon_window)
eval "$(xdotool getwindowgeometry --shell "$icon")"
echo "tray icon window $icon at $X,$Y size ${WIDTH}x$HEIGHT"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1

# The menu is a second visible window of the app.
menu_open() { [ "$(xdotool search --onlyvisible --class velnor 2>/dev/null | wc -l)" -ge 2 ]; }
wait_until 20 menu_open || { echo "the menu did not open" >&2; exit 1; }
# Let the menu paint its items before the picture is taken.
menu=$(xdotool search --onlyvisible --class velnor | tail -1)
wait_until 5 sh -c "xdotool getwindowgeometry $menu | grep -q Geometry"

mkdir -p "$(dirname "$out")"
"$bin_dir/tray_screenshot" "$out"
test -s "$out"
echo "screenshot of the opened tray menu: $out"

kill -TERM "$tray"
wait_until 40 sh -c "! kill -0 $tray 2>/dev/null"
