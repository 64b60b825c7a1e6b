PY := .venv/bin/python
BUILD := build/py

.PHONY: bootstrap build test test-cpp test-python demo bench clean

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

demo: bootstrap
	$(PY) examples/quickstart.py

bench: bootstrap
	$(BUILD)/quelmar_bench

clean:
	rm -rf build
