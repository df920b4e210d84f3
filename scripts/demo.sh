#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent in the foreground on a
# demo layout under ./demo (its server is 127.0.0.1, debug on), showing the
# log as it grows. Ctrl-C stops the agent in order.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TESTS=OFF -DQV_BENCH=OFF

root=$PWD/demo
mkdir -p "$root/usr/sbin" "$root/etc/quorvex" "$root/var/log/quorvex" "$root/var/log/web"
cp build/release/quorvex-agent "$root/usr/sbin/"
[ -f "$root/etc/quorvex/agent.cfg" ] || cat > "$root/etc/quorvex/agent.cfg" <<CFG
# Demo configuration: samples go to 127.0.0.1, every sample is logged.
server = 127.0.0.1
debug = 1
reportinterval = 20
access_logs:demo = $root/var/log/web/access.log
CFG
touch "$root/var/log/web/access.log"
log=$root/var/log/quorvex/quorvex-agent.log
touch "$log"
tail -n 0 -f "$log" &
tailer=$!
cd "$root/usr/sbin"
./quorvex-agent -f &
agent=$!
trap 'kill -TERM $agent 2>/dev/null; wait $agent; kill $tailer' INT TERM
wait $agent || true
sleep 0.2
kill $tailer 2>/dev/null || true
