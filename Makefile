# The two commands of the README. Both are safe to run again: set-up installs
# only what is missing, and the build trees are reused.
BUILD      ?= build
PREFIX     ?= /usr/local
BUILD_SAN  ?= build-asan
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
GENERATOR  := -G Ninja
# Warnings are errors in the trees these commands make (a plain cmake only
# warns).
CONFIGURE  := $(GENERATOR) -DVANTOR_WERROR=ON

.PHONY: test run setup build build-asan test-builds install package clean bench

setup:
	@scripts/setup

build: setup
	cmake -S . -B $(BUILD) $(CONFIGURE) $(FIRST_TREE) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# The sanitizer tree compiles with Clang when it is installed (scripts/setup
# installs it), in about half GCC's time; the program ships built by GCC. A
# tree configured before keeps the compiler it has.
SAN_CXX    ?= $(shell command -v clang++ 2>/dev/null)
SAN_FIRST   = $(if $(wildcard $(BUILD_SAN)/CMakeCache.txt),,$(if $(SAN_CXX),-DCMAKE_CXX_COMPILER=$(SAN_CXX)))
SAN_TREE    = -DCMAKE_BUILD_TYPE=Debug -DORLO_SANITIZE=ON $(SAN_FIRST)

build-asan: setup
	cmake -S . -B $(BUILD_SAN) $(CONFIGURE) $(SAN_TREE) -DVANTOR_WEB_PREBUILT=
	cmake --build $(BUILD_SAN) -j $(JOBS)

# Both trees, the sanitizer tree after the normal one, whose page it embeds
# instead of building the same bytes again.
SAN_CONFIGURE = cmake -S . -B $(BUILD_SAN) $(CONFIGURE) $(SAN_TREE) -DVANTOR_WEB_PREBUILT=$(abspath $(BUILD))/web/dist
test-builds: build
	$(SAN_CONFIGURE)
	cmake --build $(BUILD_SAN) -j $(JOBS)

# A normal tree that `make test` makes (a clean clone, as CI runs it) is built
# whole and edited in by nobody yet: its libraries compile in unity batches,
# in about half the time. A tree `make build` made first, or one configured
# since, keeps its own choice (VANTOR_UNITY_LIBRARIES).
test: FIRST_TREE := $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DVANTOR_UNITY_LIBRARIES=ON)
test: test-builds
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD_SAN) --output-on-failure -j $(JOBS)

# The window when there is a display; otherwise the loopback backend, which
# names the file that holds the page's address (open it in a browser).
run: build
	@if [ -n "$${DISPLAY:-}$${WAYLAND_DISPLAY:-}" ]; then \
	  exec $(BUILD)/bin/vantor; \
	else \
	  echo "make run: no display; starting the loopback backend (--backend=http)"; \
	  exec $(BUILD)/bin/vantor --backend=http; \
	fi

# Installs the built tree into PREFIX (see the README's "Installing"): no
# set-up and no build, so that `sudo make install` runs nothing else as root.
install:
	@test -f $(BUILD)/cmake_install.cmake || { echo "make install: $(BUILD) is not a build tree; run make build first" >&2; exit 1; }
	cmake --install $(BUILD) --prefix "$(PREFIX)"

# The Debian package of the build tree, BUILD/vantor_<version>_<arch>.deb
# (scripts/package; see "Installing" in the README).
package: build
	@scripts/package $(BUILD)

# Side-by-side benchmarks against established tools (not part of `test`);
# trees go to BENCH_DIR (default /tmp/vantor-bench).
bench:
	@scripts/bench

clean:
	rm -rf $(BUILD) $(BUILD_SAN)
