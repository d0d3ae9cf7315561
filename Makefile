# The whole set-up: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test build configure deps clean

deps:
	@scripts/setup-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@$(BUILD_DIR)/rezaza

# The tests, and beside them the include checks, which take only the CPU time the tests
# leave idle (scripts/run-tests).
test: build
	@BUILD_DIR=$(BUILD_DIR) JOBS=$(JOBS) scripts/run-tests

clean:
	rm -rf $(BUILD_DIR)
