#!/usr/bin/env bash
# Installs, from Debian's archive, the codecs the benchmark compares against
# and the tools it needs (gnuplot for the chart, a compiler and cmake).
# Idempotent: only missing packages are installed; a package the archive
# lacks is reported and skipped, the benchmark then skips that peer.
set -uo pipefail

# package: a file whose presence shows it is installed
declare -A probe=(
  [libcharls-dev]=/usr/include/charls/charls.h
  [libpng-dev]=/usr/include/png.h
  [libbenchmark-dev]=/usr/include/benchmark/benchmark.h
  [ffmpeg]=/usr/bin/ffmpeg
  [libopenjp2-tools]=/usr/bin/opj_compress
  [libjxl-tools]=/usr/bin/cjxl
  [zstd]=/usr/bin/zstd
  [gnuplot-nox]=/usr/bin/gnuplot
  [cmake]=/usr/bin/cmake
  [g++]=/usr/bin/g++
  [python3]=/usr/bin/python3
)

need=()
for pkg in "${!probe[@]}"; do
  [ -e "${probe[$pkg]}" ] || need+=("$pkg")
done
[ ${#need[@]} -eq 0 ] && { echo "install-peers: everything is present"; exit 0; }

if [ "$(id -u)" -ne 0 ]; then
  echo "install-peers: not root, cannot install: ${need[*]} (those peers will be skipped)" >&2
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
echo "install-peers: installing ${need[*]}"
apt-get update -qq || true
if ! apt-get install -y -qq --no-install-recommends "${need[@]}" >/tmp/install-peers.log 2>&1; then
  # Install one by one so that one missing package does not hold back the rest.
  for pkg in "${need[@]}"; do
    apt-get install -y -qq --no-install-recommends "$pkg" >>/tmp/install-peers.log 2>&1 \
      || echo "install-peers: $pkg is not available, skipped" >&2
  done
fi
exit 0
