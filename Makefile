# The two commands a user needs: `make run` and `make test`.
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
DEBUG_DIR := build/debug

.PHONY: deps build build-debug run test bench format clean

deps:
	@bash scripts/install-deps.sh

# Every target unless BUILD_TARGETS names some.
build: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS) $(BUILD_TARGETS:%=--target %)

build-debug: deps
	@cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(DEBUG_DIR) -j $(JOBS)

# The first start builds the executable alone, not the tests.
run: BUILD_TARGETS = varnel
run: build
	@bash scripts/dev-run.sh $(RELEASE_DIR)/cmd/varnel/varnel

test: build-debug
	@cd $(DEBUG_DIR) && ctest --output-on-failure -j $(JOBS) -L 'unit|peers|e2e'

bench: build
	@bash bench/run.sh $(RELEASE_DIR)

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
