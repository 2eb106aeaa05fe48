#!/usr/bin/env bash
# Installs every Debian 12 package the gateway needs to build, test and run.
# Idempotent: skips apt entirely when everything is already installed.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libnghttp2-dev libssl-dev libcurl4-openssl-dev
  libsqlite3-dev libbrotli-dev libzip-dev zlib1g-dev libre2-dev
  libspdlog-dev libfmt-dev nlohmann-json3-dev libsimdjson-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # wrk and nginx serve the benches only (bench/proxy_road.sh runs nginx as provider and proxy).
  ca-certificates curl wrk nginx nghttp2-client openssl unzip python3
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
