#!/usr/bin/env bash
# Installs the build into a temporary prefix as the README tells (cmake --install BUILD
# --prefix DIR) and checks that the agent's program, and nothing else, lands in DIR/bin and
# runs; and that the README names the Debian package of every library the program loads
# itself, but those of every Debian system (not in a sanitizer build, whose program also loads
# the sanitizers' own libraries).
#   install_test.sh BUILD_DIR CMAKE [SANITIZERS]
set -uo pipefail
build=$1 cmake=$2 sanitize=${3:-}
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

if ! "$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.out" 2>&1; then
  cat "$work/install.out"
  echo "FAIL: cmake --install"
  exit 1
fi
installed=$(cd "$work/prefix" && find . -type f | sort)
if [ "$installed" != "./bin/tq-mongo-metrics" ]; then
  echo "FAIL: installed files: $installed"
  fail=1
fi
program="$work/prefix/bin/tq-mongo-metrics"
if ! version=$(MONGOC_DISABLE_SHM=1 "$program" --version 2>&1) ||
  [[ "$version" != *"tq-mongo-metrics version "* ]]; then
  echo "FAIL: the installed program's --version: $version"
  fail=1
fi

if [ -n "$sanitize" ]; then
  [ "$fail" = 0 ] && echo "ok: installed and runs (the packages are checked in builds without sanitizers)"
  exit "$fail"
fi

# The libraries the program names itself, and the packages that hold them.
base=" libc6 libgcc-s1 libstdc++6 "
ldd "$program" >"$work/ldd.out" 2>&1
while read -r lib; do
  path=$(awk -v l="$lib" '$1 == l && $2 == "=>" {print $3; exit}' "$work/ldd.out")
  if [ -z "$path" ]; then
    echo "FAIL: $lib not found"
    fail=1
    continue
  fi
  package=$(dpkg -S "$(realpath "$path")" 2>/dev/null | head -n 1 | cut -d: -f1)
  [ -z "$package" ] && package=$(dpkg -S "$path" 2>/dev/null | head -n 1 | cut -d: -f1)
  if [ -z "$package" ]; then
    echo "FAIL: no package holds $path"
    fail=1
  elif [[ "$base" != *" $package "* ]] && ! grep -q "\`$package\`" "$root/README.md"; then
    echo "FAIL: the README does not name $package (for $lib)"
    fail=1
  fi
done < <(objdump -p "$program" | awk '$1 == "NEEDED" {print $2}')

[ "$fail" = 0 ] && echo "ok: installed and runs; the README names its packages"
exit "$fail"
