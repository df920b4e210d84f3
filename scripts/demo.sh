#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent in the foreground on a
# demo layout under ./demo (its server is 127.0.0.1, debug on), showing the
# log as it grows, and the reports that a stand-in monitoring server
# receives. Where it can, the agent runs in a private network namespace, so
# it talks to nothing outside this machine (its cloud probes meet nothing).
# It builds in its own folder (build/demo), so it never changes what the
# test command builds.
#
# Ctrl-C or SIGTERM stops the agent in order; the script ends after it, with
# the agent's status (0), and leaves nothing running. A stop asked for during
# the installation or the build ends the script once that step is over.
#
# QV_DEMO_BUILD=<folder holding quorvex-agent and qv-standin> runs that build
# instead of installing and building; QV_DEMO_ROOT=<folder> lays the demo out
# there instead of ./demo.
set -euo pipefail

stop=         # the signal that asked the demo to end
launching=    # set once the agent may be starting
agent=        # its process, once started
stop_sent=
passed=       # set once the stop was passed on to the agent's job
own_standin=  # the stand-in, when this script runs it beside the agent

# Whether the agent takes a stop in order: 0 once every thread of it blocks
# SIGINT and SIGTERM (it reads them from its signal queue from then on), 1
# while it is not there yet, 2 once it has ended.
agent_state() {
  local file key value name state blocked
  for file in /proc/"$agent"/status /proc/"$agent"/task/*/status; do
    name='' state='' blocked=0
    while read -r key value _; do
      case $key in
        Name:) name=$value ;;
        State:) state=$value ;;
        SigBlk:) blocked=$((16#$value)) ;;
      esac
    done 2>/dev/null < "$file"
    if [ "$file" = /proc/"$agent"/status ]; then
      [ -n "$state" ] && [ "$state" != Z ] || return 2
      [ "$name" = quorvex-agent ] || return 1  # still a wrapper
    elif [ -z "$state" ]; then
      continue  # a thread that has just ended
    fi
    (( (blocked & 0x4002) == 0x4002 )) || return 1
  done
}

# Passes the stop on to the agent, once. A signal that came before it blocks
# them would end it (or a wrapper before it) at once: so it waits for that,
# a while at most. A second signal is not passed on: the agent restores the
# default effects during its stop, so it would cut the stop short.
stop_agent() {
  [ -z "$stop_sent" ] || return 0
  stop_sent=1
  local tries=0 state
  while (( tries++ < 200 )); do
    agent_state && state=0 || state=$?
    (( state == 1 )) || break
    sleep 0.05
  done
  # Not to an ended job: a kill to its zombie succeeds, but passes nothing.
  if (( state != 2 )) && kill -s "$stop" "$agent" 2>/dev/null; then
    passed=1
  fi
}

on_stop() {
  stop=$1
  if [ -n "$agent" ]; then
    stop_agent
  elif [ -z "$launching" ]; then
    exit 0  # nothing of the demo runs yet
  fi
}

# Waits for a child to end, through the signals the traps take meanwhile,
# and gives its status.
reap() {
  while kill -0 "$1" 2>/dev/null; do wait "$1" || true; done
  wait "$1"
}

# Once the traps are set the script runs no command substitution: bash
# parses one as it expands it, and a trapped signal that comes meanwhile can
# garble the trap's own command ("unexpected EOF while looking for matching
# `)'"), which then never runs. What needs one is taken before.
root=$(realpath -m "${QV_DEMO_ROOT:-$(dirname "$0")/../demo}")
build=${QV_DEMO_BUILD:+$(realpath -m "$QV_DEMO_BUILD")}
top=$(realpath "$(dirname "$0")/..")
log=$root/var/log/quorvex/quorvex-agent.log
mkdir -p "${log%/*}"
touch "$log"
shown=$(( $(stat -c %s "$log") + 1 ))  # the first byte this run writes
private=
if unshare -n true 2>/dev/null; then private=1; fi

main() {
  trap 'on_stop INT' INT
  trap 'on_stop TERM' TERM

  cd "$top"
  if [ -z "$build" ]; then
    scripts/install-deps.sh
    scripts/build.sh build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQV_TESTS=OFF -DQV_BENCH=OFF -DQV_SANITIZE=OFF -DQV_FUZZ=OFF
    build=$PWD/build/demo
  fi

  mkdir -p "$root/usr/sbin" "$root/etc/quorvex" "$root/var/log/quorvex" "$root/var/log/web"
  cp "$build/quorvex-agent" "$root/usr/sbin/"
  [ -f "$root/etc/quorvex/agent.cfg" ] || cat > "$root/etc/quorvex/agent.cfg" <<CFG
# Demo configuration: samples go to 127.0.0.1, every sample is logged.
server = 127.0.0.1
debug = 1
reportinterval = 20
access_logs:demo = $root/var/log/web/access.log
CFG

  # A fresh access log of a few requests in the combined log format, stamped
  # inside the previous whole minute, so the agent's first access-log pass (at
  # its start) sends web figures; two more stamped now count in case the
  # minute turns before it. The stamps are printf's own (no date command).
  request() {
    local stamp
    TZ=UTC0 LC_ALL=C printf -v stamp '%(%d/%b/%Y:%H:%M:%S +0000)T' "$2"
    printf '%s - - [%s] "GET %s HTTP/1.1" %s %s "-" "demo-client/1.0"\n' "$1" "$stamp" "$3" "$4" "$5"
  }
  printf -v now '%(%s)T' -1
  minute=$(( now / 60 * 60 - 60 ))
  {
    request 192.0.2.10 $(( minute + 5 )) / 200 5120
    request 192.0.2.11 $(( minute + 17 )) /about 200 2048
    request 192.0.2.10 $(( minute + 29 )) /missing 404 162
    request 192.0.2.12 $(( minute + 41 )) /logo.png 304 0
    request 192.0.2.13 $(( minute + 53 )) /api 500 57
    request 192.0.2.10 "$now" / 200 5120
    request 192.0.2.14 "$now" /about 200 2048
  } > "$root/var/log/web/access.log"
  standin=$build/qv-standin
  [ -x "$standin" ] || { echo "demo: no stand-in server at $standin" >&2; exit 1; }

  # From here on every outcome is handled: the agent, once started, is waited
  # for whatever happens.
  set +e
  launching=1
  cd "$root/usr/sbin"
  # The agent runs as a job of its own process group (set -m), so a Ctrl-C
  # reaches it only through on_stop, exactly once and when it can take it
  # (save one that comes as the job is forked: see after reap).
  if [ -n "$private" ]; then
    # The stand-in is the agent's child there, in its group, and ends with it.
    set -m
    unshare -n sh -c 'ip link set lo up && { "$0" & } && exec ./quorvex-agent -f' "$standin" &
    agent=$!
    set +m
  else
    echo "demo: no private network namespace here; the reports go to a stand-in on 127.0.0.1:6273"
    "$standin" &
    own_standin=$!
    set -m
    ./quorvex-agent -f &
    agent=$!
    set +m
  fi
  [ -z "$stop" ] || stop_agent
  # Follows the log until the agent has ended, its last lines included.
  tail -s 0.2 --pid="$agent" -c +"$shown" -f "$log" &
  tailer=$!
  reap "$agent"
  status=$?
  # A Ctrl-C as the job was forked, before it was in a group of its own,
  # reached it too: bash's child dies by a trapped signal that comes before
  # it resets its traps, so the job ended by it before it was the agent.
  # Such a stop, never passed on, is a stop before the start.
  case $stop in INT) ended_by=130 ;; TERM) ended_by=143 ;; *) ended_by= ;; esac
  if [ -n "$stop" ] && [ -z "$passed" ] && [ "$status" = "$ended_by" ]; then
    status=0
  fi
  if [ -n "$own_standin" ]; then
    kill "$own_standin" 2>/dev/null
    reap "$own_standin"
  else
    kill -- -"$agent" 2>/dev/null  # a stand-in still in the agent's group
  fi
  reap "$tailer"
  exit "$status"
}

main "$@"
