# Everything runs from a project venv, one per CPython version (3.10 to 3.13).
#   make demo      set up, build, run the demo on the bundled samples
#   make test      set up, build, run the test suite
#   make test-all  the test suite on each of CPython 3.10, 3.11, 3.12 and 3.13
#   make asan      run the test suite against an AddressSanitizer build
#   make bench     run the benchmarks
#   make fuzz      run every fuzz/*.py harness for FUZZ_SECONDS each
#   make wheels    sdist and repaired wheels into dist/, each tried with no compiler
# CPython 3.10 unless told otherwise: PYVER=3.12 (found through pyenv) or
# PYTHON=/path/to/python3.12.

SUPPORTED := 3.10 3.11 3.12 3.13
PYVER ?= 3.10
find_python = $(shell p=$$(pyenv prefix $(1) 2>/dev/null) && [ -x "$$p/bin/python" ] && echo "$$p/bin/python" || command -v python$(1))
ifeq ($(origin PYTHON),undefined)
PYTHON := $(call find_python,$(PYVER))
endif
PY_VERSION := $(if $(PYTHON),$(shell "$(PYTHON)" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null))
# .venv is the 3.10 one (the README's .venv/bin/tarnix); the others are .venv-3.X.
VENV   := $(if $(filter 3.10,$(PY_VERSION)),.venv,.venv-$(PY_VERSION))
VPY    := $(abspath $(VENV))/bin/python
CMAKE  := $(abspath $(VENV))/bin/cmake
STAMP  := $(VENV)/.installed
BUILD  := build/$(PY_VERSION)
ASAN_TREE := build/asan-tree-$(PY_VERSION)
# The runtime probe module is for the test suite only; the demo builds without it.
TEST_MODULES ?= ON
# Both cores for the suite; PYTEST_WORKERS=0 runs it in one process.
PYTEST_WORKERS ?= auto
PYTEST := $(abspath $(VENV))/bin/pytest -q -n $(PYTEST_WORKERS)

.PHONY: setup system-deps build demo test test-all asan bench fuzz wheels clean

setup: $(STAMP)

$(STAMP): requirements.txt requirements-dev.txt
	@test -n "$(PYTHON)" || { echo "CPython $(PYVER) not found: install it (pyenv install $(PYVER)) or pass PYTHON=/path/to/python3.X"; exit 1; }
	@test -n "$(filter $(PY_VERSION),$(SUPPORTED))" || { echo "$(PYTHON) is CPython $(PY_VERSION); tarnix-native supports $(SUPPORTED)"; exit 1; }
	test -x $(VENV)/bin/python || "$(PYTHON)" -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q -r requirements-dev.txt
	touch $@

# System packages beyond PyPI (chromium, LibreOffice Calc, zlib headers).
system-deps:
	tools/system-deps

# In-place build: the modules land beside their package files in tarnix/,
# and .venv/bin/tarnix runs this checkout from any folder.
build: $(STAMP)
	$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$(VPY) \
	    -DTARNIX_TEST_MODULES=$(TEST_MODULES) >/dev/null
	$(CMAKE) --build $(BUILD)
	$(CMAKE) --install $(BUILD) --prefix . >/dev/null
	$(VPY) tools/venv-command

demo: system-deps
	$(MAKE) --no-print-directory build TEST_MODULES=OFF
	$(VENV)/bin/tarnix demo

test: system-deps build
	$(PYTEST)

# Every supported version in turn; the slowest checks (long leak loops) run
# on 3.10 only, the others run everything else.
test-all: system-deps
	@for v in $(SUPPORTED); do echo "== CPython $$v"; \
	  $(MAKE) --no-print-directory test PYVER=$$v PYTHON="$$(p=$$(pyenv prefix $$v 2>/dev/null) && echo $$p/bin/python || command -v python$$v)" || exit 1; done

# The same suite against modules built with AddressSanitizer (and UBSan),
# with the interpreter's allocator switched to malloc so ASan sees every block.
asan: system-deps $(STAMP)
	$(CMAKE) -S . -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNIX_SANITIZE=ON -DPython_EXECUTABLE=$(VPY) >/dev/null
	$(CMAKE) --build $(BUILD)-asan
	rm -rf $(ASAN_TREE) && mkdir -p $(ASAN_TREE)
	cp -r tarnix $(ASAN_TREE)/ && find $(ASAN_TREE) \( -name '*.so' -o -name '__pycache__' \) -prune -exec rm -rf {} +
	$(CMAKE) --install $(BUILD)-asan --prefix $(ASAN_TREE) >/dev/null
	TARNIX_MODULE_TREE=$(abspath $(ASAN_TREE)) TARNIX_ASAN=1 PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	$(PYTEST) -p no:cacheprovider

bench: build
	$(VPY) benchmarks/run.py

# Coverage-guided fuzzing (atheris) for a bounded time per harness; a crashing
# or diverging input is saved as build/fuzz/<harness>-crash-* and fails the run.
FUZZ_SECONDS ?= 60
fuzz: build
	@mkdir -p build/fuzz
	@for harness in fuzz/*.py; do \
	  name=$$(basename $$harness .py); echo "== fuzz $$name ($(FUZZ_SECONDS) s)"; \
	  if ! $(VPY) $$harness -max_total_time=$(FUZZ_SECONDS) -timeout=60 -rss_limit_mb=4096 \
	      -artifact_prefix=$(abspath build/fuzz)/$$name- > build/fuzz/$$name.log 2>&1; then \
	    tail -n 40 build/fuzz/$$name.log; exit 1; fi; \
	  grep -E '^Done [0-9]+ runs' build/fuzz/$$name.log; \
	done

# The sdist, and from it a wheel per installed CPython of 3.10–3.13 (or
# VERSIONS="3.10 3.12"), repaired by auditwheel, into dist/; each wheel is
# installed and run where no compiler is reachable (tools/wheels says how).
# The deployment key is kept out of the builds even when set here.
wheels:
	env -u TARNIX_INTEGRATION_ACCOUNT_ENCRYPT_KEY "$(or $(PYTHON),python3)" tools/wheels $(if $(VERSIONS),--versions "$(VERSIONS)")

clean:
	rm -rf build out dist
	find tarnix -name '*.so' -delete
