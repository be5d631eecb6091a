#!/usr/bin/env bash
# The WebAssembly package's tests, for CTest: builds the module with
# Emscripten in BUILD_DIR/wasm, runs the Node tests against the program,
# then packs the package, installs it into a scratch project as a user
# would, and runs a TypeScript program against it (type-checked where tsc
# is found). Exit 77 (skipped) without emcc or Node 18 or later.
#
#   run-tests.sh BUILD_DIR SOURCE_DIR VORKEN_BINARY
set -euo pipefail
build=$1 src=$2 binary=$3

skip() { echo "SKIPPED: $*"; exit 77; }
command -v emcc >/dev/null || skip "emcc not found (Debian: apt-get install emscripten)"
command -v node >/dev/null || skip "node not found (Debian: apt-get install nodejs)"
major=$(node -p 'process.versions.node.split(".")[0]')
[ "$major" -ge 18 ] || skip "node $major has no test runner (18 or later needed)"
# Debian's emcc runs its tools with Node, and finds their modules there.
[ -d /usr/share/nodejs ] && export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}

tree=$build/wasm
start=$(date +%s%N)
emcmake cmake -S "$src" -B "$tree" -DCMAKE_BUILD_TYPE=Release >"$build/wasm-configure.log" 2>&1 ||
  { cat "$build/wasm-configure.log"; exit 1; }
cmake --build "$tree" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" >"$build/wasm-build.log" 2>&1 ||
  { cat "$build/wasm-build.log"; exit 1; }
package=$tree/js/package
wasm=$package/dist/vorkenwasm.wasm
printf 'wasm build %d ms; vorkenwasm.wasm %d bytes, %d gzipped\n' $((($(date +%s%N) - start) / 1000000)) \
  "$(wc -c <"$wasm")" "$(gzip -9 -c "$wasm" | wc -c)"

(cd "$package" && VORKEN_BINARY=$binary VORKEN_SAMPLES=$src/samples node --test test/)

# The package as npm packs it, installed into a project of a user's.
work=$(mktemp -d "$build/js-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$package" && npm pack --silent --pack-destination "$work" >/dev/null)
tarball=$(ls "$work"/vorken-*.tgz)
listed=$(tar -tzf "$tarball" | sort | tr '\n' ' ')
want="package/LICENSE package/README.md package/dist/vorkenwasm.mjs package/dist/vorkenwasm.wasm \
package/factory.d.ts package/factory.mjs package/package.json package/vorken.d.ts package/vorken.mjs "
[ "$listed" = "$want" ] || { echo "FAIL: the package holds $listed"; exit 1; }
mkdir "$work/project"
printf '{ "name": "consumer", "version": "1.0.0", "type": "module", "private": true }\n' >"$work/project/package.json"
(cd "$work/project" && npm install --silent --offline --no-audit --no-fund "$tarball" >/dev/null)
cp "$src/js/consumer/consumer.ts" "$work/project/"
if command -v tsc >/dev/null; then
  (cd "$work/project" && tsc --strict --noEmit false --module nodenext --moduleResolution nodenext \
    --target es2022 consumer.ts)
else
  echo "tsc not found (Debian: node-typescript): the declarations are not checked, the program runs untyped"
  # Type annotations and imports of types stripped: what tsc would emit.
  sed -E -e '/^import type /d' -e 's/: (Uint8Array \| Uint16Array|Uint8Array|VorkenError \| undefined|Info|Image|FrameInfo)( =|;)/\2/' \
    "$work/project/consumer.ts" >"$work/project/consumer.js"
fi
(cd "$work/project" && node consumer.js)
echo "installed package works"
