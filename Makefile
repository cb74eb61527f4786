# vrel-agent: the two commands a newcomer needs are `make run` and `make test`.
SHELL := /bin/bash
.DEFAULT_GOAL := test
JOBS ?= $(shell nproc)

.PHONY: deps deps-native build native windows asan tidy format-check check test test-native test-asan test-windows run demo clean fuzz fuzz-short bench dist

deps:
	@bash scripts/install-deps.sh all

# The native toolchain and the packages of the native suites: all that `make check` needs.
deps-native:
	@bash scripts/install-deps.sh native

native: deps-native
	cmake --preset native >/dev/null
	cmake --build --preset native -j $(JOBS)

asan: deps-native
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

windows: deps
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)

build: native windows

test-native: deps native
	ctest --preset native -j $(JOBS)

test-asan: deps asan
	ctest --preset asan -j $(JOBS)

# The Windows suites run under Wine, on a virtual display of their own. Two jobs more than the
# processors: the fault suite and the second build of the agent spend their time waiting.
test-windows: windows
	scripts/with-wine.sh ctest --preset windows -j $$(( $(JOBS) + 2 ))

# Everything: the format check, clang-tidy, the short fuzzing runs and the native, sanitizer and
# Windows builds and suites, the builds at the same time (scripts/test.sh says how they share the
# processor); each step's output in build/test-logs.
test: deps
	JOBS=$(JOBS) scripts/test.sh

# clang-tidy with .clang-tidy over the portable code and, as clang targeting mingw-w64 reads it, the
# Windows code; any finding fails. Needs the MinGW headers, not Wine.
tidy: deps-native
	JOBS=$(JOBS) scripts/tidy.sh

# Every C++ file in the style .clang-format writes (scripts/format.sh rewrites them).
format-check: deps-native
	JOBS=$(JOBS) scripts/format.sh --check

# The quick tier: the format check, clang-tidy, the portable suite natively and under the sanitizers, and the native
# peers (the tests labelled `unit`); no Wine, no browser and no fuzzing, and only the native
# packages. A minute or two once built.
check: native asan format-check tidy
	ctest --preset native -L '^unit$$' -j $(JOBS)
	ctest --preset asan -L '^unit$$' -j $(JOBS)

# libFuzzer targets for the WebSocket frame decoder, the handshake-answer parser, the JSON records,
# the token file's reading and a proxy's answer to CONNECT (clang from Debian).
fuzz-short: deps
	bash fuzz/run.sh short

fuzz: deps
	bash fuzz/run.sh long

# Size, memory, CPU, latency and throughput of the agent under Wine against a floor program and a
# local service; a few minutes; writes build/bench/results.md. Not part of `make test`.
bench: deps
	bash bench/run.sh

# The local timer service and the agent under Wine, until Ctrl-C (prints the console and the code).
# Without $DISPLAY the agent's virtual display shows in the console too (x11vnc, websockify, noVNC).
run: windows
	scripts/run-agent.sh

# The same with no person: pairs, runs a short timer through every phase; screenshots in build/demo/,
# and the screen's recording as docs/demo.gif.
demo: windows
	scripts/demo.sh

# The agent as it is handed out: the executable and its SHA256SUMS in build/dist. A build of the same
# commit anywhere gives the same bytes, so anyone can rebuild it and compare the sums. Given a
# code-signing certificate (VREL_SIGN_CERT and friends, see scripts/dist.sh) vrel-agent.exe is
# signed, and the unsigned build sits beside it.
dist: deps
	cmake --preset windows >/dev/null
	cmake --build --preset windows --target vrel-agent -j $(JOBS)
	scripts/dist.sh build/windows/vrel-agent.exe build/dist

clean:
	rm -rf build
