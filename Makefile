PY := .venv/bin/python
BUILD := build/py

.PHONY: bootstrap build test test-cpp test-python demo bench wheel stubs clean

bootstrap:
	bash scripts/bootstrap

build: bootstrap

test: bootstrap
	ctest --test-dir $(BUILD) --output-on-failure -j2
	$(PY) -m pytest -q

test-cpp:
	ctest --test-dir $(BUILD) --output-on-failure -j2

test-python:
	$(PY) -m pytest -q

# The extension alone is built for the demo; the tests and benchmarks wait for `make test`.
demo:
	bash scripts/bootstrap --extension-only
	$(PY) examples/quickstart.py

bench: bootstrap
	$(BUILD)/quelmar_bench

# A wheel that needs nothing from the system at run time, tested in a fresh virtualenv.
wheel: bootstrap
	bash scripts/check_wheel

# The type stub of the extension, regenerated after its Python surface changed.
stubs: bootstrap
	$(PY) scripts/gen_stubs.py

clean:
	rm -rf build dist
