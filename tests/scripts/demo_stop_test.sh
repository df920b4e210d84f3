#!/usr/bin/env bash
# Ends the demo at a few moments (as it sets up, as it forks its agent's
# job, as its agent starts, in the agent's first wait and after it), by a
# Ctrl-C to the demo's process group and (but as it forks) by SIGTERM to the
# script alone, and expects each time: status 0, an agent log ending with
# "agent exiting", and nothing left in the demo's process group or session.
#   demo_stop_test.sh <scripts/demo.sh> <folder of quorvex-agent and qv-standin>
# Exits 77 (skipped) where no private network namespace can be made.
set -uo pipefail
demo=$1
build=$2
unshare -n true 2>/dev/null || { echo "skipped: no private network namespace"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Sets state, pgrp and session from /proc/<pid>/stat ($1), or fails.
read_stat() {
  local line
  read -r line 2>/dev/null < "$1" || return 1
  read -r state _ pgrp session _ <<< "${line##*) }"
}

# The live processes of session or process group $1, one line each.
left_in() {
  local stat state pgrp session
  for stat in /proc/[0-9]*/stat; do
    read_stat "$stat" && [ "$state" != Z ] || continue
    if [ "$pgrp" = "$1" ] || [ "$session" = "$1" ]; then
      echo "${stat:6:-5} $(tr '\0' ' ' < "${stat%/stat}/cmdline" 2>/dev/null)"
    fi
  done
}

# Runs the command after $1 and $2 until it fails, pausing $2 seconds
# between tries; fails itself when the command still holds after $1 seconds.
poll_while() {
  local end=$(( SECONDS + $1 )) pause=$2
  shift 2
  while "$@"; do
    (( SECONDS < end )) || return 1
    [ "$pause" = 0 ] || sleep "$pause"
  done
}

anything_left() { [ -n "$(left_in "$1")" ]; }
alive() { local state pgrp session; read_stat "/proc/$1/stat" && [ "$state" != Z ]; }

# Whether the demo ($1) has yet to set its traps (it takes SIGINT and
# SIGTERM before it starts anything) in a session of its own.
traps_not_set() {
  local state pgrp session caught=0 key value
  read_stat "/proc/$1/stat" && [ "$session" = "$1" ] || return 0
  while read -r key value; do
    [ "$key" != SigCgt: ] || caught=$((16#$value))
  done 2>/dev/null < "/proc/$1/status"
  (( (caught & 0x4002) != 0x4002 ))
}

# Whether the demo ($1) has yet to start the agent: its shell's child that
# is the agent or, first, the wrappers that put it in a private network.
agent_not_started() {
  local children='' child comm
  read -r children 2>/dev/null < "/proc/$1/task/$1/children"  # ends without a newline
  for child in $children; do
    read -r comm 2>/dev/null < "/proc/$child/comm" || continue
    case $comm in unshare | sh | quorvex-agent) return 1 ;; esac
  done
  return 0
}

# Whether the demo ($1) has yet to enter its layout's usr/sbin ($2), its
# last step before it forks the agent's job.
not_in_sbin() { [ -e "/proc/$1/cwd" ] && ! [ "/proc/$1/cwd" -ef "$2" ]; }

# One run: ends the demo with signal $1, $3 seconds after $2 (its traps are
# set, or its agent's process is there; "launch": as it forks the agent's
# job, $3 only naming the try), and writes what is wrong into
# $tmp/<run>.fail. The demo gets a session of its own (its pid is the
# session's and the group's id), the default effect of SIGINT (a background
# job's is "ignored"), and a private network, so that even a demo without a
# namespace of its own reaches nothing outside.
run() {
  local sig=$1 anchor=$2 delay=$3 dir=$tmp/$1-$2-$3 pid status left spin
  local log=$dir/root/var/log/quorvex/quorvex-agent.log
  mkdir -p "$dir"
  QV_DEMO_BUILD=$build QV_DEMO_ROOT=$dir/root \
    env --default-signal=INT setsid unshare -n "$demo" > "$dir/out" 2>&1 &
  pid=$!
  poll_while 60 0.01 traps_not_set "$pid" || echo "no traps after 60 s" >> "$dir.fail"
  # Without a pause, to come before the agent takes signals.
  [ "$anchor" != agent ] || poll_while 60 0 agent_not_started "$pid" ||
    echo "no agent after 60 s" >> "$dir.fail"
  if [ "$anchor" = launch ]; then
    # The job is in the demo's group from its fork until it moves to its
    # own, a few tens of microseconds; a spin of up to some 40 us (random)
    # after the step before spreads the tries over that moment.
    poll_while 60 0 not_in_sbin "$pid" "$dir/root/usr/sbin" ||
      echo "not in usr/sbin after 60 s" >> "$dir.fail"
    for (( spin = RANDOM % 21; spin > 0; spin-- )); do :; done
  else
    sleep "$delay"
  fi
  if [ "$sig" = INT ]; then kill -INT -- -"$pid"; else kill -TERM "$pid"; fi
  if ! poll_while 120 0.1 alive "$pid"; then
    echo "still running 120 s after the signal" >> "$dir.fail"
    kill -KILL -- -"$pid"
  fi
  wait "$pid"
  status=$?
  # What was already ending may still be seen for a moment.
  poll_while 10 0.1 anything_left "$pid"
  left=$(left_in "$pid")
  {
    [ "$status" = 0 ] || echo "status $status"
    [ -z "$left" ] || printf 'left running:\n%s\n' "$left"
    # The demo creates the log, empty, before it sets its traps.
    if [ "$anchor" = agent ] && [ ! -s "$log" ]; then
      echo "no agent log"
    # An empty log: the stop came before the agent was started, which is right.
    elif [ -s "$log" ] && [ "$(tail -n 1 "$log" | cut -d' ' -f3-)" != "agent exiting" ]; then
      printf 'the log does not end with "agent exiting":\n%s\n' "$(tail -n 3 "$log")"
    fi
  } >> "$dir.fail"
  [ -z "$left" ] || kill -KILL $(cut -d' ' -f1 <<< "$left") 2>/dev/null
}

# As the demo sets up; in the agent's start-up; in its first wait (a random
# part of the 20 s interval); after it (its first passes and reports).
moments=("traps 0" "agent 0" "agent 1" "agent 5" "agent 21")
runs=()
for sig in INT TERM; do
  for moment in "${moments[@]}"; do
    run "$sig" $moment &
    runs+=("$!")
  done
done
# The fork's moment is brief, so it is tried again and again, one try at a
# time (a try racing others hits it less often). Only a Ctrl-C: SIGTERM to
# the script alone never reaches the job.
tries=20
for (( try = 1; try <= tries; try++ )); do run INT launch "$try"; done &
runs+=("$!")
wait "${runs[@]}"

failed=0
# Tells how the run in $1 went, as $2.
report() {
  if [ -s "$1.fail" ]; then
    failed=1
    echo "FAIL: $2"
    sed 's/^/  /' "$1.fail"
    echo "  demo output (last lines):"
    tail -n 5 "$1/out" | cut -c1-200 | sed 's/^/    /'
  else
    echo "ok: $2"
  fi
}
for sig in INT TERM; do
  for moment in "${moments[@]}"; do
    set -- $moment
    report "$tmp/$sig-$1-$2" "SIG$sig ${2}s after the $1"
  done
done
before=0  # tries whose agent never started: those that hit the fork
for (( try = 1; try <= tries; try++ )); do
  dir=$tmp/INT-launch-$try
  [ -s "$dir/root/var/log/quorvex/quorvex-agent.log" ] || (( ++before ))
  report "$dir" "SIGINT as the agent's job is forked, try $try"
done
echo "($before of $tries tries came before the agent started)"
exit "$failed"
