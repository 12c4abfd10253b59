# The two commands a user needs: `make run` and `make test`.
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
DEBUG_DIR := build/debug
# The fuzz targets: their own tree, built by clang with libFuzzer (fuzz/CMakeLists.txt).
FUZZ_DIR := build/fuzz
FUZZ_CXX ?= clang++-19
FUZZ_CC ?= clang-19

.PHONY: deps build build-debug build-fuzz run test check tidy fuzz bench format clean

deps:
	@bash scripts/install-deps.sh

# Every target unless BUILD_TARGETS names some.
build: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS) $(BUILD_TARGETS:%=--target %)

build-debug: deps
	@cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(DEBUG_DIR) -j $(JOBS)

build-fuzz: deps
	@cmake -S fuzz -B $(FUZZ_DIR) -G Ninja -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_C_COMPILER=$(FUZZ_CC) >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS)

# The first start builds the executable alone, not the tests.
run: BUILD_TARGETS = varnel
run: build
	@bash scripts/dev-run.sh $(RELEASE_DIR)/cmd/varnel/varnel

# Each fuzz target runs 15 s here.
test: build-debug build-fuzz
	@cd $(DEBUG_DIR) && ctest --output-on-failure -j $(JOBS) -L 'unit|peers|e2e|fuzz'

# Each fuzz target for 60 s; any crash fails (its input is left in build/fuzz/work/NAME).
fuzz: build-fuzz
	@cd $(FUZZ_DIR) && VARNEL_FUZZ_SECONDS=60 ctest --output-on-failure -j $(JOBS) -L fuzz

bench: build
	@bash bench/run.sh $(RELEASE_DIR)

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

# Every tracked source formatted, and no include pointing up the layer order (CONTRIBUTING.md).
check: deps
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run -Werror
	@bash scripts/check-layers.sh

# The naming rule of .clang-tidy over the production sources: some minutes, so not in check.
tidy: deps
	@JOBS=$(JOBS) bash scripts/check-names.sh

clean:
	rm -rf build
