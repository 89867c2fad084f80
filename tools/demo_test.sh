#!/usr/bin/env bash
# Runs scripts/demo on the programs of one build (BUILD_DIR, without building) and checks how it
# ends; ctest runs each case (tools/CMakeLists.txt).
#   tools/demo_test.sh bad-seconds   a --seconds that is no number: the demo fails at once with
#                                    the one line saying what --seconds takes, nothing started
#   tools/demo_test.sh standin-ends  the aggregator listener (which the agent can live without)
#                                    killed while the agent runs: the demo notices, stops the
#                                    agent while the other stand-ins still run (its last line and
#                                    shutdown event arrive) and fails for the stand-in
#   tools/demo_test.sh interrupt     SIGINT to the demo's process group, as Ctrl-C sends it: the
#                                    demo ends in order and its checks pass
# Prints the demo's output; exits non-zero when the demo did not end as the case expects.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
demo=$(pwd)/scripts/demo

out=$(mktemp)
trap 'rm -f "$out"' EXIT
fail=0
# Checks that a line of the demo's output matches the extended regular expression $1.
expect() {
  if grep -qE -- "$1" "$out"; then
    echo "demo_test: ok     /$1/"
  else
    echo "demo_test: FAILED no line /$1/" >&2
    fail=1
  fi
}
# Waits for the end of the demo started by start_demo, shows its output and checks what every
# orderly end shows: the agent's shutdown event at the API stand-in and, in the agent's log as
# the demo shows it, its orderly last line. Sets rc to the demo's exit status.
finish_demo() {
  wait "$demo_pid"
  rc=$?
  cat "$out"
  expect "^api_standin: event: Agent Shutdown"
  expect '^agent: .* exiting on terminated \[event:sent\] \[extra:clean\]$'
}

# Starts the demo in the background (for `interrupt` as a job of its own process group) and
# waits until the agent runs in full: its start-up event at the API stand-in, then two seconds
# with status metrics at the aggregator listener. Sets demo_pid.
start_demo() {
  "$demo" --no-build --seconds 300 >"$out" 2>&1 &
  demo_pid=$!
  local seen_startup=0
  for _ in $(seq 240); do
    sleep 0.5
    kill -0 "$demo_pid" 2>/dev/null || break
    if [ "$seen_startup" = 0 ]; then
      grep -q '^api_standin: event: Agent Startup' "$out" && seen_startup=$(wc -l <"$out")
    elif [ "$(tail -n +"$seen_startup" "$out" | grep -c ' datagrams=.* mongo\.status\.')" -ge 2 ]
    then
      return 0
    fi
  done
  cat "$out"
  echo "demo_test: the agent did not come to send status metrics" >&2
  kill -TERM "$demo_pid" 2>/dev/null
  wait "$demo_pid"
  exit 1
}

case "${1:-}" in
  bad-seconds)
    "$demo" --no-build --seconds abc >"$out" 2>&1
    rc=$?
    cat "$out"
    [ "$rc" -ne 0 ] || { echo "demo_test: FAILED exit status 0" >&2; fail=1; }
    want='scripts/demo: --seconds takes a whole number of seconds (0: until Ctrl-C), not "abc"'
    [ "$(cat "$out")" = "$want" ] ||
      { echo "demo_test: FAILED not the one line: $want" >&2; fail=1; }
    ;;
  standin-ends)
    start_demo
    aggr_pid=$(sed -n 's/^demo: .* aggregator listener .* (pid \([0-9]*\))$/\1/p' "$out")
    [ -n "$aggr_pid" ] || { cat "$out"; echo "demo_test: no pid of the listener" >&2; exit 1; }
    kill -KILL "$aggr_pid"
    finish_demo
    [ "$rc" -ne 0 ] || { echo "demo_test: FAILED exit status 0" >&2; fail=1; }
    expect "^demo: the aggregator listener ended; stopping the agent, then the other stand-ins$"
    expect "^demo: FAILED every stand-in ran to the end \(the aggregator listener did not\)$"
    expect "^demo: ok     orderly shutdown$"
    ;;
  interrupt)
    set -m  # the demo a job of its own process group, with SIGINT not ignored
    start_demo
    set +m
    kill -INT -- -"$demo_pid"
    finish_demo
    [ "$rc" -eq 0 ] || { echo "demo_test: FAILED exit status $rc" >&2; fail=1; }
    expect "^demo: interrupted; stopping the agent, then the stand-ins$"
    expect "^demo: OK$"
    ;;
  *)
    echo "usage: tools/demo_test.sh bad-seconds|standin-ends|interrupt" >&2
    exit 2 ;;
esac
exit "$fail"
