# One entry point for a fresh machine: every target sets up what it needs, idempotently.
PY_BOOT ?= python3
VENV    := .venv
PY      := $(VENV)/bin/python
BUILD   := build
JOBS    ?= $(shell nproc)
# Test processes (pytest-xdist); files are spread over them whole, so module-scoped fixtures are built once each.
TEST_JOBS ?= $(JOBS)

.PHONY: all setup build debug test demo bench stubs clean

all: build

# Virtual environment with every pinned dependency; redone only when a requirements file changes.
# requirements-nodeps.txt holds releases that only install without their declared dependencies (they would pull
# another torch); DISABLE_CUDA keeps hqq's source build from compiling GPU kernels.
$(VENV)/.stamp-deps: requirements.txt requirements-nodeps.txt
	test -x $(PY) || $(PY_BOOT) -m venv $(VENV)
	$(PY) -m pip install --quiet -r requirements.txt
	DISABLE_CUDA=1 $(PY) -m pip install --quiet --no-deps -r requirements-nodeps.txt
	$(PY) -c "import site, pathlib; pathlib.Path(site.getsitepackages()[0], 'velka-dev.pth').write_text('$(CURDIR)\n')"
	# optimum-quanto compiles its CPU unpacking kernel (2- and 4-bit codes) on first use: build it now, not in a test.
	$(PY) -c "from optimum.quanto.library.extensions import get_extension; get_extension('quanto_cpp').lib"
	touch $@

setup: $(VENV)/.stamp-deps

# Incremental native build: ninja recompiles only what changed; modules land next to their sources.
# `make build TARGET=<target>` builds one module (targets are the source paths with / replaced by _).
# `make debug` builds the same modules at -O0 in build-debug/ (its own precompiled header), about twice as fast
# to compile, for the edit loop; both write the modules in place, so switching flavours relinks them.
define cmake_build
	@if [ "$$(cat .stamp-flavour 2>/dev/null || echo Release)" != "$(2)" ]; then \
		if [ -n "$(TARGET)" ]; then echo "The modules in place are not $(2) ones: build all of them first." >&2; exit 2; fi; \
		find velka_pro tests -name '*.so' -delete; fi
	test -f $(1)/build.ninja || $(VENV)/bin/cmake -S . -B $(1) -G Ninja \
		-DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
		-DCMAKE_BUILD_TYPE=$(2) -DCMAKE_CXX_FLAGS_DEBUG="-O0" -DPython_EXECUTABLE=$(CURDIR)/$(PY) \
		-Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)
	$(VENV)/bin/cmake --build $(1) -j $(JOBS) $(if $(TARGET),--target $(TARGET))
	echo $(2) > .stamp-flavour
endef

build: setup
	$(call cmake_build,$(BUILD),Release)

debug: setup
	$(call cmake_build,build-debug,Debug)

test: build
	$(PY) -m pytest -q -n $(TEST_JOBS) --dist loadfile tests

demo: build
	$(PY) examples/demo.py

bench: build
	$(PY) benchmarks/run_all.py

# Type stubs (`name.pyi` next to every module's source), read from the built modules; a test fails when they drift.
stubs: build
	$(PY) tools/gen_stubs.py

clean:
	rm -rf $(BUILD) build-debug .stamp-flavour
	find velka_pro tests -name '*.so' -delete
