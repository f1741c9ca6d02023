# Zelvane: the two set-up commands are `make run` and `make test`.
# Both install what is missing first and can be run again at any time.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build pages native run test test-native test-pages test-e2e fuzz bench clean

setup:
	bash scripts/setup.sh

pages: setup
	@if [ -f pages/package.json ]; then cd pages && npm run --silent build; fi

native: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

build: pages native

run: build
	bash scripts/run.sh

test: build
	bash scripts/test.sh

test-native:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	bash scripts/bench.sh

clean:
	rm -rf $(BUILD) pages/build pages/.svelte-kit
