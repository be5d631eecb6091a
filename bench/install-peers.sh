#!/usr/bin/env bash
# Installs, from Debian's archive, the codecs the benchmark compares against
# and the tools it needs (gnuplot for the chart, a compiler and cmake, the
# Python headers, pybind11 and the numcodecs, Zarr and Dask of the Python
# benchmark, Emscripten and Node for the WebAssembly one), and
# builds OpenJPH from the source kept beside the project.
# Idempotent: only missing packages are installed; a package the archive
# lacks is reported and skipped, the benchmark then skips that peer.
#
#   bench/install-peers.sh [BENCHBUILD]      (default: build-bench)
#
# OpenJPH: when ../shared/peers/openjph-src.tar.gz is there, it is unpacked
# and built (Release, static) in BENCHBUILD/peers, outside the source tree;
# bench/run.py takes ojph_compress and ojph_expand from there. Otherwise
# Debian's openjph-tools (an older, slower version) is installed instead and
# the results say so.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
benchbuild="${1:-build-bench}"
case "$benchbuild" in /*) ;; *) benchbuild="$root/$benchbuild" ;; esac
ojph_src="$root/../shared/peers/openjph-src.tar.gz"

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
  # The Python module and what bench/python_bench.py measures it against.
  [python3-dev]=/usr/bin/python3-config
  [pybind11-dev]=/usr/lib/cmake/pybind11/pybind11Config.cmake
  [python3-numpy]=/usr/lib/python3/dist-packages/numpy
  [python3-numcodecs]=/usr/lib/python3/dist-packages/numcodecs
  [python3-zarr]=/usr/lib/python3/dist-packages/zarr
  [python3-dask]=/usr/lib/python3/dist-packages/dask
  [python3-distributed]=/usr/lib/python3/dist-packages/distributed
  # The WebAssembly package and Node, for make bench-node.
  [emscripten]=/usr/bin/emcc
  [nodejs]=/usr/bin/node
  [npm]=/usr/bin/npm
)
[ -f "$ojph_src" ] || probe[openjph-tools]=/usr/bin/ojph_compress

install_packages() {
  local need=()
  for pkg in "${!probe[@]}"; do
    [ -e "${probe[$pkg]}" ] || need+=("$pkg")
  done
  [ ${#need[@]} -eq 0 ] && { echo "install-peers: every package is present"; return; }
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-peers: not root, cannot install: ${need[*]} (those peers will be skipped)" >&2
    return
  fi
  export DEBIAN_FRONTEND=noninteractive
  echo "install-peers: installing ${need[*]}"
  apt-get update -qq || true
  if ! apt-get install -y -qq --no-install-recommends "${need[@]}" >/tmp/install-peers.log 2>&1; then
    # One by one, so that one missing package does not hold back the rest.
    for pkg in "${need[@]}"; do
      apt-get install -y -qq --no-install-recommends "$pkg" >>/tmp/install-peers.log 2>&1 \
        || echo "install-peers: $pkg is not available, skipped" >&2
    done
  fi
}

# Builds OpenJPH once per source archive: a stamp holds the archive's
# checksum, so a changed archive is built anew.
build_openjph() {
  [ -f "$ojph_src" ] || return 0
  local dir="$benchbuild/peers" sum
  sum="$(sha256sum "$ojph_src" | cut -d' ' -f1)"
  if [ -x "$dir/openjph-build/ojph_compress" ] && [ "$(cat "$dir/openjph.stamp" 2>/dev/null)" = "$sum" ]; then
    echo "install-peers: OpenJPH is built in $dir"
    return 0
  fi
  echo "install-peers: building OpenJPH from $ojph_src in $dir"
  rm -rf "$dir/openjph" "$dir/openjph-build" "$dir/openjph.stamp"
  mkdir -p "$dir"
  if tar xzf "$ojph_src" -C "$dir" &&
     cmake -S "$dir/openjph" -B "$dir/openjph-build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
           -DOJPH_ENABLE_TIFF_SUPPORT=OFF >"$dir/openjph-build.log" 2>&1 &&
     cmake --build "$dir/openjph-build" -j "${JOBS:-4}" >>"$dir/openjph-build.log" 2>&1; then
    local exe
    # The programs land where the project puts its binaries; link them to one place.
    for exe in ojph_compress ojph_expand; do
      found="$(find "$dir/openjph-build" "$dir/openjph/bin" -name "$exe" -type f -perm -u+x 2>/dev/null | head -1)"
      [ -n "$found" ] && ln -sf "$found" "$dir/openjph-build/$exe"
    done
    if [ -x "$dir/openjph-build/ojph_compress" ] && [ -x "$dir/openjph-build/ojph_expand" ]; then
      echo "$sum" >"$dir/openjph.stamp"
      return 0
    fi
  fi
  echo "install-peers: OpenJPH did not build (see $dir/openjph-build.log)" >&2
  return 1
}

install_packages
if ! build_openjph; then
  echo "install-peers: falling back to Debian's openjph-tools" >&2
  unset probe
  declare -A probe=([openjph-tools]=/usr/bin/ojph_compress)
  install_packages
fi
exit 0
