# Everything runs from a project venv on CPython 3.10.
#   make demo    set up, build, run the demo on the bundled samples
#   make test    set up, build, run the test suite
#   make asan    run the test suite against an AddressSanitizer build
#   make bench   run the benchmarks
#   make fuzz    run every fuzz/*.py harness for FUZZ_SECONDS each

PYTHON ?= $(shell p=$$(pyenv prefix 3.10 2>/dev/null) && [ -x "$$p/bin/python" ] && echo "$$p/bin/python" || command -v python3.10)
VENV   := .venv
VPY    := $(abspath $(VENV))/bin/python
CMAKE  := $(abspath $(VENV))/bin/cmake
STAMP  := $(VENV)/.installed
ASAN_TREE := build/asan-tree
# The runtime probe module is for the test suite only; the demo builds without it.
TEST_MODULES ?= ON

.PHONY: setup system-deps build demo test asan bench fuzz clean

setup: $(STAMP)

$(STAMP): requirements.txt requirements-dev.txt
	@test -n "$(PYTHON)" || { echo "CPython 3.10 not found: install it (pyenv install 3.10) or pass PYTHON=/path/to/python3.10"; exit 1; }
	@"$(PYTHON)" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 10))' || { echo "$(PYTHON) is not CPython 3.10"; exit 1; }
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
	$(CMAKE) -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$(VPY) \
	    -DTARNIX_TEST_MODULES=$(TEST_MODULES) >/dev/null
	$(CMAKE) --build build/dev
	$(CMAKE) --install build/dev --prefix . >/dev/null
	$(VPY) tools/venv-command

demo: system-deps
	$(MAKE) --no-print-directory build TEST_MODULES=OFF
	$(VENV)/bin/tarnix demo

test: system-deps build
	$(VENV)/bin/pytest -q -n auto

# The same suite against modules built with AddressSanitizer (and UBSan),
# with the interpreter's allocator switched to malloc so ASan sees every block.
asan: system-deps $(STAMP)
	$(CMAKE) -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNIX_SANITIZE=ON -DPython_EXECUTABLE=$(VPY) >/dev/null
	$(CMAKE) --build build/asan
	rm -rf $(ASAN_TREE) && mkdir -p $(ASAN_TREE)
	cp -r tarnix $(ASAN_TREE)/ && find $(ASAN_TREE) \( -name '*.so' -o -name '__pycache__' \) -prune -exec rm -rf {} +
	$(CMAKE) --install build/asan --prefix $(ASAN_TREE) >/dev/null
	TARNIX_MODULE_TREE=$(abspath $(ASAN_TREE)) TARNIX_ASAN=1 PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	$(VENV)/bin/pytest -q -p no:cacheprovider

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

clean:
	rm -rf build out
	find tarnix -name '*.so' -delete
