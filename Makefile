# Entry points: make demo, make test, make bench, make test-sanitize, make fuzz,
# make fuzz-replay, make lint, make clang-build.
# Everything the build and the tests need comes from Debian's packages and is
# installed here when missing; each target installs only the packages it uses.

PYTHON      := /usr/bin/python3
VENV        := .venv
BUILD_DIR   := build
ASAN_VENV   := .venv-asan
ASAN_BUILD  := build-asan
FUZZ_BUILD  := build-fuzz
CLANG_BUILD := build-clang
FUZZ_SECONDS ?= 60
PYTEST_ARGS ?= tests

# What the build, the tests, the benchmarks and the demo need (`make deps`).
DEB_PACKAGES := make g++ pkg-config ninja-build meson python3-mesonpy pybind11-dev \
	python3-dev python3-venv python3-pip python3-pytest \
	libexpat1-dev libsimdjson-dev libgtest-dev \
	python3-numpy python3-pandas python3-sklearn python3-pil \
	python3-xmltodict python3-requests libopencv-dev python3-opencv libjpeg62-turbo-dev \
	python3-torch python3-torchvision python3-six \
	python3-yaml libhwy-dev
# What only `make lint` needs (`make deps-lint`).
LINT_PACKAGES := python3-pyflakes
# What the clang builds need besides DEB_PACKAGES: `make clang-build` and
# `make fuzz` (`make deps-clang`).
CLANG_PACKAGES := clang-14 libclang-rt-14-dev

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
PIP_INSTALL = pip install --no-build-isolation --no-deps --no-index --no-cache-dir --disable-pip-version-check -q

.PHONY: all deps deps-lint deps-clang venv install test core-test test-sanitize fuzz fuzz-replay lint clang-build bench demo clean

# meson-python takes the install plan from a build directory before it builds,
# and reconfigures only when its native file (shared by both venvs and by a
# `pip install .` of the tree) is the one it last wrote; so a configured
# directory is regenerated first, or files newly listed in a meson.build would
# be left out of the install. A directory not configured yet (a `pip install .`
# without builddir leaves the native file but builds elsewhere) loses the
# native file, so that meson-python configures it instead of failing to
# reconfigure it.
regenerate = if [ -f $(1)/build.ninja ]; then ninja -C $(1) build.ninja > /dev/null; \
	else rm -f .mesonpy-native-file.ini; fi

all: install

# Installs the packages of the list $(1) that are missing.
install_missing = @missing=$$(for p in $(1); do \
		dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	done); \
	if [ -n "$$missing" ]; then \
		echo "installing Debian packages:" $$missing; \
		$(SUDO) apt-get update -q && \
		$(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $$missing; \
	fi

deps:
	$(call install_missing,$(DEB_PACKAGES))

deps-lint:
	$(call install_missing,$(LINT_PACKAGES))

deps-clang: deps
	$(call install_missing,$(CLANG_PACKAGES))

$(VENV)/bin/python: | deps
	$(PYTHON) -m venv --system-site-packages $(VENV)

venv: $(VENV)/bin/python

install: deps venv
	@$(call regenerate,$(BUILD_DIR))
	$(VENV)/bin/$(PIP_INSTALL) --config-settings=builddir=$(BUILD_DIR) .

core-test: install
	$(BUILD_DIR)/core_tests --gtest_brief=1

test: core-test
	$(VENV)/bin/python -m pytest -q $(PYTEST_ARGS)

# The extension modules built with AddressSanitizer and UndefinedBehaviorSanitizer
# into a venv of their own; the interpreter is not instrumented, so the runtimes
# are preloaded and leak detection (which would report the interpreter) is off.
$(ASAN_VENV)/bin/python: | deps
	$(PYTHON) -m venv --system-site-packages $(ASAN_VENV)

test-sanitize: deps $(ASAN_VENV)/bin/python
	@$(call regenerate,$(ASAN_BUILD))
	$(ASAN_VENV)/bin/$(PIP_INSTALL) --config-settings=builddir=$(ASAN_BUILD) \
		--config-settings=setup-args=-Db_sanitize=address,undefined .
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		$(ASAN_BUILD)/core_tests --gtest_brief=1
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	PLIMSO_SANITIZE=1 $(ASAN_VENV)/bin/python -m pytest -q -p no:cacheprovider $(PYTEST_ARGS)

# Every tests/fuzz/fuzz_*.cpp is a fuzz target; tests/fuzz/meson.build lists it
# for the build and tests/fuzz/corpus/<target>/ holds its seed inputs.
FUZZ_TARGETS := $(sort $(basename $(notdir $(wildcard tests/fuzz/fuzz_*.cpp))))
FUZZ_ENV := UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# The normal build links each target with a driver that runs it once over
# every seed input.
fuzz-replay: install
	@for t in $(FUZZ_TARGETS); do \
		if [ ! -x $(BUILD_DIR)/tests/fuzz/$$t ]; then \
			echo "$$t was not built: list it in tests/fuzz/meson.build"; exit 1; fi; \
		echo "$$t: $(BUILD_DIR)/tests/fuzz/$$t tests/fuzz/corpus/$$t"; \
		$(BUILD_DIR)/tests/fuzz/$$t tests/fuzz/corpus/$$t || exit 1; \
	done

# libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer, built by
# clang in a directory of its own; each target runs FUZZ_SECONDS on a copy of
# its seed corpus (what it finds stays in build-fuzz/corpus), and a crash,
# a leak or an input slower than 10 s fails, leaving the input in
# build-fuzz/crashes/<target>/.
$(FUZZ_BUILD)/build.ninja: | deps-clang
	CC=clang-14 CXX=clang++-14 meson setup $(FUZZ_BUILD) -Dbuildtype=debugoptimized \
		-Db_sanitize=address,undefined -Db_lundef=false

fuzz: deps-clang $(FUZZ_BUILD)/build.ninja
	ninja -C $(FUZZ_BUILD) $(addprefix tests/fuzz/,$(FUZZ_TARGETS))
	@failed=; for t in $(FUZZ_TARGETS); do \
		mkdir -p $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/crashes/$$t && \
		cp tests/fuzz/corpus/$$t/* $(FUZZ_BUILD)/corpus/$$t/ && \
		echo "== $$t, $(FUZZ_SECONDS) s" && \
		$(FUZZ_ENV) $(FUZZ_BUILD)/tests/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
			-print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/crashes/$$t/ \
			$(FUZZ_BUILD)/corpus/$$t || failed="$$failed $$t"; \
	done; \
	if [ -n "$$failed" ]; then echo "fuzz: failed:$$failed (inputs in $(FUZZ_BUILD)/crashes/)"; exit 1; fi

# The Python linter over every Python file of the project; then the README's
# install command (its first `apt-get install` line and the lines it continues
# with a backslash), whose words other than options must be exactly the
# packages of DEB_PACKAGES.
lint: deps-lint
	$(PYTHON) -m pyflakes src tests bench demo
	@dir=$$(mktemp -d); \
	awk '!on && /apt-get install/ { on = 1; sub(/.*apt-get install/, "") } \
		on { more = sub(/\\$$/, ""); print; if (!more) exit }' README.md \
		| tr -s ' ' '\n' | sed '/^$$/d; /^-/d' | sort > $$dir/readme; \
	printf '%s\n' $(DEB_PACKAGES) | sort > $$dir/make; \
	if ! cmp -s $$dir/readme $$dir/make; then \
		echo "README.md's apt-get install list differs from the Makefile's DEB_PACKAGES"; \
		echo "  only in README.md:" $$(comm -23 $$dir/readme $$dir/make); \
		echo "  only in the Makefile:" $$(comm -13 $$dir/readme $$dir/make); \
		rm -r $$dir; exit 1; fi; \
	rm -r $$dir

# Everything the project compiles (modules, core tests, fuzz targets), built
# by clang 14 as well, with the same warnings as errors; then its C++ unit
# tests, whose vector kernels fall back to EMU128 (the portable bodies of
# four lanes that processors without a target of their own run) where the
# g++ build's fall back to SCALAR.
$(CLANG_BUILD)/build.ninja: | deps-clang
	CC=clang-14 CXX=clang++-14 meson setup $(CLANG_BUILD)

clang-build: deps-clang $(CLANG_BUILD)/build.ninja
	ninja -C $(CLANG_BUILD)
	$(CLANG_BUILD)/core_tests --gtest_brief=1

bench: install
	PLIMSO_BUILD_DIR=$(BUILD_DIR) $(VENV)/bin/python bench/run.py

# A small population-based search on drawn shapes, in DEMO_DIR; DEMO_ARGS go
# to demo/run_demo.py (--trials, --epochs, --interval, --cpu). The previous
# run's results are cleared before anything else (with the standard library
# alone), so that a relay started while the build is checked follows the new run.
DEMO_DIR ?= demo-run
DEMO_ARGS ?=
demo:
	$(PYTHON) demo/run_demo.py --root $(DEMO_DIR) $(DEMO_ARGS) --prepare
	@$(MAKE) --no-print-directory install
	$(VENV)/bin/python demo/run_demo.py --root $(DEMO_DIR) $(DEMO_ARGS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD) $(FUZZ_BUILD) $(CLANG_BUILD) $(VENV) $(ASAN_VENV) $(DEMO_DIR) .mesonpy-native-file.ini
