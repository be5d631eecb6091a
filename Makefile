# Entry points for a fresh machine:
#   make demo      build (Release) and compress + decompress a sample image;
#                  needs only a C++20 compiler and CMake
#   make test      build and run the whole test suite (also needs GoogleTest)
#   make install   install the program, its man page, the library and the
#                  Python module (when it was built) under PREFIX
BUILD ?= build
DEMOBUILD ?= build-demo
SANBUILD ?= build-sanitize
WASMBUILD ?= build-wasm
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
SAMPLE ?= samples/jpegls_test8g.pgm
PREFIX ?= /usr/local
INSTALLBUILD ?= $(DEMOBUILD)

.PHONY: all build demo test test-sanitize install clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

# Its own tree without the tests, so that it never needs GoogleTest and
# never switches the tests off in $(BUILD).
demo:
	cmake -S . -B $(DEMOBUILD) -DCMAKE_BUILD_TYPE=Release -DVORKEN_TESTS=OFF
	cmake --build $(DEMOBUILD) -j $(JOBS)
	@mkdir -p out
	$(DEMOBUILD)/vorken c $(SAMPLE) out/demo.cdf
	$(DEMOBUILD)/vorken d out/demo.cdf out/demo.pgm
	@cmp $(SAMPLE) out/demo.pgm && echo "restored image equals the original"
	@echo "original:   $$(wc -c < $(SAMPLE)) bytes"
	@echo "compressed: $$(wc -c < out/demo.cdf) bytes"
	@echo "the program is $(DEMOBUILD)/vorken; make install puts it into $(PREFIX)/bin"

test:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DVORKEN_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize:
	cmake -S . -B $(SANBUILD) -DCMAKE_BUILD_TYPE=Debug -DVORKEN_SANITIZE=ON -DVORKEN_TESTS=ON
	cmake --build $(SANBUILD) -j $(JOBS)
	cd $(SANBUILD) && ctest --output-on-failure -j $(JOBS)

# Installs from the demo's tree (Release, no tests, so no GoogleTest needed),
# configured first when it is not there yet, or from INSTALLBUILD: bin/vorken,
# the man page, the library with its header, CMake package and pkg-config
# file, and the Python module when the tree built it. DESTDIR is honoured.
install:
	@[ -f $(INSTALLBUILD)/CMakeCache.txt ] || \
	  cmake -S . -B $(INSTALLBUILD) -DCMAKE_BUILD_TYPE=Release -DVORKEN_TESTS=OFF
	cmake --build $(INSTALLBUILD) -j $(JOBS)
	cmake --install $(INSTALLBUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(DEMOBUILD) $(SANBUILD) $(WASMBUILD) build-bench build-fuzz build-coverage build-python out

# Benchmarks (see bench/README.md): installs the peer codecs from Debian,
# builds a Release tree with the bench tools and runs them.
BENCHBUILD ?= build-bench
BENCH_IMAGES ?= ../shared/corpus

.PHONY: bench bench-build microbench

bench-build:
	JOBS=$(JOBS) bash bench/install-peers.sh $(BENCHBUILD)
	cmake -S . -B $(BENCHBUILD) -DCMAKE_BUILD_TYPE=Release -DVORKEN_BENCH=ON -DVORKEN_TESTS=OFF
	cmake --build $(BENCHBUILD) -j $(JOBS)

# Every results file the README cites: results.md, results.csv and
# chart.png from run.py, their tables copied into README.md, python.md from
# the bench tree's Python module, and node.md from bench-node.
bench: bench-build
	python3 bench/run.py --build $(BENCHBUILD) --images $(BENCH_IMAGES)
	python3 bench/readme.py
	PYTHONPATH=$(BENCHBUILD)/python/site /usr/bin/python3 bench/python_bench.py --images $(BENCH_IMAGES) \
	  --out bench/results/python.md
	$(MAKE) bench-node

microbench: bench-build
	$(BENCHBUILD)/bench/microbench

# Decode speed in Node of the WebAssembly package against the web viewers'
# HTJ2K and JPEG-LS packages and the native program (bench/node/run.mjs):
# the peer packages are installed in bench/node with npm, for this alone.
.PHONY: bench-node

bench-node: bench-build wasm
	cd bench/node && npm install --no-audit --no-fund
	node bench/node/run.mjs --build $(BENCHBUILD) --package $(WASMBUILD)/js/package --images $(BENCH_IMAGES) --readme README.md

# Fuzzing (fuzz/README.md; needs clang with libFuzzer): builds the targets in
# build-fuzz and runs each one from its corpus and seeds for FUZZTIME seconds
# with FUZZWORKERS processes; fails on any finding. fuzz-coverage reports the
# line coverage of src/ from the saved inputs.
FUZZTIME ?= 60
FUZZWORKERS ?= 2

.PHONY: fuzz fuzz-coverage

fuzz:
	FUZZ_BUILD=build-fuzz fuzz/run.sh $(FUZZTIME) $(FUZZWORKERS)

fuzz-coverage:
	fuzz/coverage.sh build-coverage

# WebAssembly (js/README.md; needs Emscripten, Debian's emscripten package):
# the module and the npm package staged in $(WASMBUILD)/js/package;
# wasm-pack makes the installable out/vorken-VERSION.tgz from it. Debian's
# emcc runs its JavaScript tools with Node and finds their modules in
# /usr/share/nodejs.
EMENV = NODE_PATH=/usr/share/nodejs$${NODE_PATH:+:$$NODE_PATH}

.PHONY: wasm wasm-pack

wasm:
	$(EMENV) emcmake cmake -S . -B $(WASMBUILD) -DCMAKE_BUILD_TYPE=Release
	$(EMENV) cmake --build $(WASMBUILD) -j $(JOBS)
	@echo "package staged in $(WASMBUILD)/js/package"

wasm-pack: wasm
	@mkdir -p out
	cd $(WASMBUILD)/js/package && npm pack --pack-destination $(CURDIR)/out

# The viewer page (js/viewer/) on the module just built, served on
# 127.0.0.1:$(VIEWERPORT) until Ctrl-C.
VIEWERPORT ?= 8000

.PHONY: viewer

viewer: wasm
	node js/viewer/serve.mjs $(WASMBUILD)/js/package $(VIEWERPORT)
