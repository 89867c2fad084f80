# Sourced by the scripts that run an agent program against the stand-ins of the normal build
# (build/rel): the MongoDB replay server, the API stand-in and the aggregator listener, all on
# loopback. Needs `root` (the checkout) and, for start_standins, a `pids` array in the caller.
#
#   build_agent_and_standins [RELEASE TARGET...]
#     builds the Release agent program (build/release, configured as scripts/bench does), the
#     other targets named there, and the stand-ins
#   start_standins DIR ROLE [aggregator listener options...]
#     starts the three (from `standin_dir`/tools when set, else build/rel/tools) in the
#     background, their output in DIR and their pids added to `pids`,
#     waits until each names its address, and sets `agent_args` to the options that point an
#     agent at them, with its run, lock and log folders and its credentials file under DIR
start_standins() {
  local dir=$1 role=$2 rel=${standin_dir:-$root/build/rel}
  shift 2
  mkdir -p "$dir/run" "$dir/lock" "$dir/log"
  standin() {  # name command...: waits for the line naming its address
    local name=$1
    shift
    "$@" >"$dir/$name.out" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do grep -qs "listening on" "$dir/$name.out" && return 0; sleep 0.1; done
    cat "$dir/$name.out" >&2
    return 1
  }
  standin mongo "$rel/tools/mongo_replay" --port 0 --role "$role" \
    --fixtures "$root/tests/fixtures/mongo" || return 1
  standin api "$rel/tools/api_standin" || return 1
  standin aggr "$rel/tools/aggregator_listener" --port 0 "$@" || return 1
  local mongo api aggr
  mongo=$(sed -n 's/^mongo_replay listening on \([^ ]*\) .*/\1/p' "$dir/mongo.out")
  api=$(sed -n 's/.*(API address \([^)]*\)).*/\1/p' "$dir/api.out")
  aggr=$(sed -n 's/^aggregator_listener: listening on \([^ ]*\) .*/\1/p' "$dir/aggr.out")
  printf '{"host": "127.0.0.1", "port": "%s"}\n' "${mongo##*:}" >"$dir/credentials.json"
  agent_args=(--host-id=4242 --api-uri="$api" --aggr-uri="$aggr"
    --credentials-file="$dir/credentials.json" --config-file= --run-dir="$dir/run"
    --lock-dir="$dir/lock" --log-dir="$dir/log" --log-type=stderr)
}

build_agent_and_standins() {
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTQ_BUILD_TESTS=OFF -DTQ_BUILD_BENCH=ON >/dev/null
  cmake --build "$root/build/release" --target tq-mongo-metrics "$@"
  cmake -S "$root" -B "$root/build/rel" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$root/build/rel" --target mongo_replay api_standin aggregator_listener
}
