#!/usr/bin/env bash
# Checks the agent program's code order: the functions its order file names lead its code, side
# by side, and the file still names what the program holds (else scripts/order-functions is due).
#   function_order_test.sh PROGRAM ORDER_FILE
set -euo pipefail
program=$1
order=$2
export LC_ALL=C

# Address range of the program's .text section, as nm writes addresses (16 hex digits).
read -r text_addr text_size < <(readelf -SW "$program" |
  awk '{ for (i = 1; i <= NF; i++) if ($i == ".text") { print $(i + 2), $(i + 4); exit } }')
[ -n "${text_addr:-}" ] || { echo "no .text section in $program" >&2; exit 1; }
text_end=$(printf '%016x' $((16#$text_addr + 16#$text_size)))

nm --defined-only -n "$program" | awk -v order="$order" -v lo="$text_addr" -v hi="$text_end" '
  BEGIN {
    while ((getline line < order) > 0) if (line != "" && line !~ /^#/) { named[line] = 1; n++ }
  }
  $2 ~ /^[tTwW]$/ {
    a = $1 ""  # compared as text: equal-length lower-case hexadecimal
    if (a < lo "" || a >= hi "") next
    addr[++m] = a; name[m] = $3
    if ($3 in named) { listed[a] = 1; if (!($3 in found)) { found[$3] = 1; k++ } }
  }
  END {
    if (n == 0) { print "the order file names no function"; exit 1 }
    if (k * 4 < n * 3) {
      printf "the order file is stale: %d of the %d functions it names are in the program;", k, n
      print " run scripts/order-functions"
      exit 1
    }
    # Every symbol at a listed address comes before every other one.
    first_other = 0
    for (i = 1; i <= m; i++) {
      if (addr[i] in listed) {
        if (first_other) {
          printf "%s is named in the order file but placed after %s\n", name[i], name[first_other]
          exit 1
        }
      } else if (!first_other) first_other = i
    }
    printf "%d of the %d functions named lead the program code\n", k, n
  }'
