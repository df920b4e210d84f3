#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent in the foreground on a
# demo layout under ./demo (its server is 127.0.0.1, debug on), showing the
# log as it grows, and the reports that a stand-in monitoring server
# receives. Where it can, the agent runs in a private network namespace, so
# it talks to nothing outside this machine (its cloud probes meet nothing).
# Ctrl-C stops the agent in order. It builds in its own
# folder (build/demo), so it never changes what the test command builds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_TESTS=OFF -DQV_BENCH=OFF -DQV_SANITIZE=OFF -DQV_FUZZ=OFF

root=$PWD/demo
mkdir -p "$root/usr/sbin" "$root/etc/quorvex" "$root/var/log/quorvex" "$root/var/log/web"
cp build/demo/quorvex-agent "$root/usr/sbin/"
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
# minute turns before it.
stamp() { LC_ALL=C date -u -d "@$1" '+%d/%b/%Y:%H:%M:%S +0000'; }
request() {
  printf '%s - - [%s] "GET %s HTTP/1.1" %s %s "-" "demo-client/1.0"\n' "$1" "$(stamp "$2")" "$3" "$4" "$5"
}
now=$(date +%s)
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
log=$root/var/log/quorvex/quorvex-agent.log
touch "$log"
tail -n 0 -f "$log" &
tailer=$!
standin=$PWD/build/demo/qv-standin
cd "$root/usr/sbin"
if unshare -n true 2>/dev/null; then
  # The stand-in is the agent's child there and ends with it.
  unshare -n sh -c 'ip link set lo up && { "$0" & } && exec ./quorvex-agent -f' "$standin" &
else
  echo "demo: no private network namespace here; the reports go to a stand-in on 127.0.0.1:6273"
  "$standin" &
  ./quorvex-agent -f &
fi
agent=$!
trap 'kill -TERM $agent 2>/dev/null; wait $agent; sleep 0.3; kill $tailer' INT TERM
wait $agent || true
sleep 0.2
kill $tailer 2>/dev/null || true
