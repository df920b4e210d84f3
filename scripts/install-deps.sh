#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# As root it needs no sudo; otherwise sudo must be there.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libre2-dev libgtest-dev libbenchmark-dev
          libboost-dev nlohmann-json3-dev clang libclang-rt-dev util-linux iproute2)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: missing ${missing[*]}; run as root or install sudo" >&2
    exit 1
  fi
  as_root=(sudo)
fi
echo "installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
