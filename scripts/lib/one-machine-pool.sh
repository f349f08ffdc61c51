# Functions for running a small pool on this machine: the test hub, a
# loopback file server as the model mirror, and nodes with their own state
# folders and ports. Sourced by scripts/try-pool and scripts/bench-pool.
#
# The caller sets:
#   bin      the build's bin folder (velnor-node, velnor-test-hub, models_file_server)
#   work     a temporary folder for everything started here
# and gets: pool_start_files, pool_start_hub, pool_start_node, hub_command,
# wait_ready, chat, and pool_stop_all (call it on exit).

pool_pids=()

pool_stop_all() {
  for pid in "${pool_pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  # A program started in the background of a script ignores SIGINT unless it
  # handles it itself, as the file server does not: it gets SIGTERM.
  [ -n "${files_pid:-}" ] && kill -TERM "$files_pid" 2>/dev/null
  wait 2>/dev/null || true
}

pool_wait_for_file() {
  for _ in $(seq 1 300); do [ -s "$1" ] && return 0; sleep 0.1; done
  echo "$2 did not start" >&2
  return 1
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
    shuf -i 20000-60000 -n 1
}

# pool_start_files FOLDER: serves FOLDER; sets files_port.
pool_start_files() {
  "$bin/models_file_server" --root "$1" --port-file "$work/files.port" \
    --log-file "$work/files.log" &
  files_pid=$!
  pool_pids+=($files_pid)
  pool_wait_for_file "$work/files.port" "the file server"
  files_port=$(head -n1 "$work/files.port")
}

# pool_catalog ID FILE: writes $work/catalog.toml with one model of one
# file served by the file server; sets model_json (the model as orders carry it).
pool_catalog() {
  local id=$1 file=$2 name bytes sha
  name=$(basename "$file")
  bytes=$(stat -c %s "$file")
  sha=$(sha256sum "$file" | cut -d' ' -f1)
  cat >"$work/catalog.toml" <<EOT
[[model]]
id = "$id"
name = "$id"
rank = 1
license = "MIT"
params_total_b = 1
params_active_b = 1
context = 512
parallel = 1
overhead_pct = 10

[[model.files]]
name = "$name"
bytes = $bytes
sha256 = "$sha"
urls = ["http://127.0.0.1:$files_port/$name"]
EOT
  model_json="{\"id\":\"$id\",\"name\":\"$id\",\"rank\":1,\"license\":\"MIT\",\"params_total_b\":1,\
\"params_active_b\":1,\"context\":512,\"parallel\":1,\"overhead_pct\":10,\
\"files\":[{\"name\":\"$name\",\"bytes\":$bytes,\"sha256\":\"$sha\"}]}"
}

# pool_start_hub: sets hub_port and control_port.
pool_start_hub() {
  "$bin/velnor-test-hub" --port-file "$work/hub.port" --record "$work/hub.record" >/dev/null &
  pool_pids+=($!)
  pool_wait_for_file "$work/hub.port" "the test hub"
  hub_port=$(sed -n 1p "$work/hub.port")
  control_port=$(sed -n 2p "$work/hub.port" | cut -d' ' -f2)
}

# hub_command LINE: one command to the hub; fails unless it answers ok.
hub_command() {
  local answer
  exec 3<>"/dev/tcp/127.0.0.1/$control_port"
  printf '%s\n' "$1" >&3
  IFS= read -r answer <&3
  exec 3<&-
  case "$answer" in
    ok*) ;;
    *) echo "the hub said: $answer" >&2; return 1 ;;
  esac
}

hellos_so_far() { grep -c '"type":"hello"' "$work/hub.record" 2>/dev/null || true; }

# pool_start_node NAME ENGINE_DIR API_PORT: starts a node that lends; sets
# started_id to its node id once it said hello. Its log is $work/NAME/node.log.
pool_start_node() {
  local name=$1 engines=$2 api_port=$3 before
  mkdir -p "$work/$name/home"
  cat >"$work/$name/config.toml" <<EOT
[node]
coordinator_url = "http://127.0.0.1:$hub_port"
[node.pool]
enabled = true
lend = true
state_dir = "$work/$name/state"
engine_dir = "$engines"
local_api_port = $api_port
rpc_port = $(free_port)
head_port = $(free_port)
own_sources_only = false
EOT
  before=$(hellos_so_far)
  HOME="$work/$name/home" VELNOR_CONFIG="$work/$name/config.toml" \
    VELNOR_CATALOG="$work/catalog.toml" NO_COLOR=1 \
    "$bin/velnor-node" >"$work/$name/node.log" 2>&1 &
  pool_pids+=($!)
  for _ in $(seq 1 600); do
    [ "$(hellos_so_far)" -gt "${before:-0}" ] && break
    sleep 0.1
  done
  started_id=$(grep '"type":"hello"' "$work/hub.record" | tail -n1 |
    grep -o '"node_id":"[0-9a-f]\{64\}"' | head -n1 | cut -d'"' -f4)
  [ -n "$started_id" ] || { echo "node $name said no hello; see $work/$name/node.log" >&2; return 1; }
}

# The direct-link address a node's hello named (JSON text), or nothing.
node_peer() {
  grep '"type":"hello"' "$work/hub.record" | grep "\"node_id\":\"$1\"" | tail -n1 |
    python3 -c 'import json,sys; m=json.loads(sys.stdin.read())["msg"]; print(m.get("peer",""))'
}

# The number of nodes (hub connections) that reported Ready for GENERATION.
ready_count() {
  { grep "\"generation\":$1,\"state\":{\"state\":\"ready\"}" "$work/hub.record" 2>/dev/null || true; } |
    grep -o '"conn":[0-9]*' | sort -u | wc -l
}

# wait_ready GENERATION COUNT [SECONDS]: until COUNT nodes reported Ready.
wait_ready() {
  local limit=${3:-120}
  for _ in $(seq 1 $((limit * 10))); do
    [ "$(ready_count "$1")" -ge "$2" ] && return 0
    if grep -q "\"generation\":$1,\"state\":{\"state\":\"failed\"" "$work/hub.record"; then
      break
    fi
    sleep 0.1
  done
  echo "the copy did not become ready; the node logs follow" >&2
  for log in "$work"/*/node.log; do echo "--- $log" >&2; tail -n 20 "$log" >&2; done
  return 1
}

# http_status PORT PATH: the status of a GET on 127.0.0.1:PORT, or nothing.
http_status() {
  (
    exec 6<>"/dev/tcp/127.0.0.1/$1" &&
      printf 'GET %s HTTP/1.0\r\nhost: 127.0.0.1\r\n\r\n' "$2" >&6 &&
      head -n1 <&6 | cut -d' ' -f2
  ) 2>/dev/null || true
}

# chat PORT BODY: posts BODY to the chat route of the local API on PORT and
# prints the answer's body (HTTP/1.0, so that it comes whole, not in chunks).
# With chat_key set, the request carries it as its bearer key.
chat() {
  local port=$1 body=$2 auth=""
  [ -n "${chat_key:-}" ] && auth="authorization: Bearer $chat_key"$'\r\n'
  exec 4<>"/dev/tcp/127.0.0.1/$port"
  printf 'POST /v1/chat/completions HTTP/1.0\r\nhost: 127.0.0.1\r\n%scontent-type: application/json\r\ncontent-length: %d\r\nconnection: close\r\n\r\n%s' \
    "$auth" "${#body}" "$body" >&4
  sed -n '/^\r$/,$p' <&4 | tail -n +2
  exec 4<&-
}
