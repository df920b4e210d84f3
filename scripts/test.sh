#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, and the fuzz targets
# (clang, each for a bounded time). Every option is given on each configure,
# so a value cached in a build folder by an earlier command never decides
# what is tested; a build that registers no test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_TESTS=ON -DQV_BENCH=ON -DQV_SANITIZE=OFF -DQV_FUZZ=OFF
scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug \
  -DQV_TESTS=ON -DQV_BENCH=OFF -DQV_SANITIZE=ON -DQV_FUZZ=OFF
CXX=clang++ scripts/build.sh build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_TESTS=OFF -DQV_BENCH=OFF -DQV_SANITIZE=OFF -DQV_FUZZ=ON -DQV_FUZZ_SECONDS=20

status=0
echo "== tests (release build)"
ctest --test-dir build/release -j "$jobs" --output-on-failure --no-tests=error || status=1
echo "== tests (address and undefined-behaviour sanitizers)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure --no-tests=error || status=1
echo "== fuzz targets"
ctest --test-dir build/fuzz -j "$jobs" --output-on-failure --no-tests=error || status=1
exit $status
