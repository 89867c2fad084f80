#!/usr/bin/env bash
# Checks that scripts/order-functions can still build its instrumented agent: its compiler flags,
# read from the script, on coroutine bodies, which once stopped the compiler with them.
#   order_flags_test.sh SOURCE_DIR CXX
set -euo pipefail
root=$1
cxx=$2
flags_line=$(grep -m1 '^order_flags=' "$root/scripts/order-functions") ||
  { echo "scripts/order-functions sets no order_flags" >&2; exit 1; }
eval "$flags_line"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for source in src/kit/coro.cc src/foundation/polytick/ticker.cc; do
  # shellcheck disable=SC2086 # the flags are words
  "$cxx" -std=c++20 -O3 -DNDEBUG -DFMT_SHARED $order_flags -I"$root/src" \
    -c "$root/$source" -o "$out/object.o"
done
echo "compiled with: $order_flags"
