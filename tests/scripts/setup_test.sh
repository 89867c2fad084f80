#!/usr/bin/env bash
# Runs scripts/setup against stub apt-get, dpkg-query, id and sudo on PATH, with the daemon
# policy file in a temporary folder, and checks its exit status, its message and what it leaves
# behind: packages present or missing, policy file present or absent, install steps failing.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
setup="$root/scripts/setup"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bin="$work/bin"
mkdir -p "$bin"
# dpkg-query -W -f='${Package} ${Status}\n' names...: every package installed when
# STUB_INSTALLED=all; none known at all when "none" (a fresh machine: the query fails); else
# all but those it lists, which were removed.
cat >"$bin/dpkg-query" <<'EOF'
#!/bin/bash
shift 2
if [ "$STUB_INSTALLED" = none ]; then
  echo "dpkg-query: no packages found matching $1" >&2
  exit 1
fi
for p in "$@"; do
  if [ "$STUB_INSTALLED" = all ] || [[ " $STUB_INSTALLED " != *" $p "* ]]; then
    echo "$p install ok installed"
  else
    echo "$p deinstall ok config-files"
  fi
done
EOF
# apt-get: records each call and whether the policy file blocks daemons at that moment, says
# each package it sets up as apt-get does; fails with STUB_UPDATE_RC / STUB_INSTALL_RC.
cat >"$bin/apt-get" <<'EOF'
#!/bin/sh
blocked=no
[ -x "$TQ_SETUP_POLICY_RC" ] && grep -q 'exit 101' "$TQ_SETUP_POLICY_RC" && blocked=yes
echo "$1 policy=$blocked" >>"$STUB_LOG"
if [ "$1" = install ]; then
  echo "$*" >"$STUB_LOG.install"
  for p in "$@"; do
    case "$p" in -* | install) ;; *) echo "Setting up $p:amd64 (1.0-1) ..." ;; esac
  done
fi
case "$1" in
  update) exit "${STUB_UPDATE_RC:-0}" ;;
  install) exit "${STUB_INSTALL_RC:-0}" ;;
esac
exit 0
EOF
# id -u: an ordinary user, so setup goes through the sudo stub whoever runs the test.
cat >"$bin/id" <<'EOF'
#!/bin/sh
echo 1000
EOF
cat >"$bin/sudo" <<'EOF'
#!/bin/sh
echo "sudo $1" >>"$STUB_LOG"
exec "$@"
EOF
chmod 755 "$bin"/*

failures=0
check() {  # description condition...
  local what=$1
  shift
  if ! "$@"; then
    echo "FAIL: $case_name: $what" >&2
    failures=$((failures + 1))
  fi
}

# run_case name installed policy(absent|present|unwritable) update_rc install_rc
run_case() {
  case_name=$1
  local installed=$2 policy_state=$3
  local dir="$work/$case_name"
  mkdir -p "$dir"
  local policy="$dir/policy-rc.d"
  case "$policy_state" in
    present) printf '#!/bin/sh\nexit 0 # site policy\n' >"$policy" ;;
    unwritable) policy="$dir/missing-dir/policy-rc.d" ;;
  esac
  : >"$dir/log"
  PATH="$bin:$PATH" STUB_LOG="$dir/log" STUB_INSTALLED=$installed STUB_UPDATE_RC=$4 \
    STUB_INSTALL_RC=$5 TQ_SETUP_POLICY_RC="$policy" \
    "$setup" >"$dir/out" 2>"$dir/err"
  rc=$?
  out=$(cat "$dir/out")
  err=$(cat "$dir/err")
  calls=$(grep -v '^sudo' "$dir/log" | tr '\n' ';')
  policy_after=$(cat "$policy" 2>/dev/null || echo "<absent>")
}

# Nothing missing: no install, no policy file, success.
run_case installed all absent 0 0
check "exit status 0 (got $rc)" [ "$rc" -eq 0 ]
check "apt-get not run (ran: $calls)" [ -z "$calls" ]
check "policy file not created" [ "$policy_after" = "<absent>" ]
check "silent (got '$out$err')" [ -z "$out$err" ]

# Missing packages, no policy file: daemons blocked during the install, file gone afterwards.
run_case fresh none absent 0 0
check "exit status 0 (got $rc)" [ "$rc" -eq 0 ]
check "update and install with daemons blocked (got $calls)" \
  [ "$calls" = "update policy=yes;install policy=yes;" ]
check "policy file removed" [ "$policy_after" = "<absent>" ]
check "no error line (got '$err')" [ -z "$err" ]
check "install ran through sudo" grep -q '^sudo apt-get' "$work/fresh/log"

# Some packages missing: only those are installed.
run_case some-missing "golang-go rsyslog" absent 0 0
check "exit status 0 (got $rc)" [ "$rc" -eq 0 ]
check "only the missing packages installed (got $(cat "$work/some-missing/log.install"))" \
  [ "$(cat "$work/some-missing/log.install")" = \
    "install -y -q --no-install-recommends golang-go rsyslog" ]
check "each package shown as it is set up (got '$out')" \
  [ "$(grep '^scripts/setup:   set up' <<<"$out")" = "$(printf 'scripts/setup:   set up %s\n' \
    golang-go:amd64 rsyslog:amd64)" ]

# Missing packages, a policy file already there: kept as it was, and the install succeeds.
run_case existing-policy none present 0 0
check "exit status 0 (got $rc)" [ "$rc" -eq 0 ]
check "update and install ran (got $calls)" [ "$calls" = "update policy=no;install policy=no;" ]
check "existing policy file kept" [ "$policy_after" = "$(printf '#!/bin/sh\nexit 0 # site policy')" ]
check "no error line (got '$err')" [ -z "$err" ]

# Failures: the failing step's status and one line naming it; a policy file made is removed.
run_case install-fails none absent 0 100
check "exit status 100 (got $rc)" [ "$rc" -eq 100 ]
check "one line naming the install (got '$err')" \
  [ "$(echo "$err" | wc -l)" -eq 1 -a "${err#scripts/setup: apt-get install of }" != "$err" ]
check "error line ends with the status (got '$err')" [ "${err%failed (exit 100)}" != "$err" ]
check "policy file removed" [ "$policy_after" = "<absent>" ]

run_case update-fails none present 7 0
check "exit status 7 (got $rc)" [ "$rc" -eq 7 ]
check "one line naming the update (got '$err')" \
  [ "$err" = "scripts/setup: apt-get update failed (exit 7)" ]
check "install not attempted (got $calls)" [ "$calls" = "update policy=no;" ]
check "existing policy file kept" [ "$policy_after" != "<absent>" ]

run_case policy-unwritable none unwritable 0 0
check "non-zero exit status" [ "$rc" -ne 0 ]
check "one line naming the policy file (got '$err')" \
  [ "$(echo "$err" | grep -c '^scripts/setup: writing .*policy-rc.d failed (exit [1-9][0-9]*)$')" -eq 1 ]
check "apt-get not run (ran: $calls)" [ -z "$calls" ]

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "scripts/setup: all cases pass"
