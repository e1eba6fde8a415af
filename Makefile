# Entry points: `make run` starts the product, `make test` runs every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
PORT ?= 8000

.PHONY: deps configure build run test clean bench

deps:
	@./scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then cmake -S . -B $(BUILD_DIR) -G Ninja; fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@echo "Tessaryn backend: open http://127.0.0.1:$(PORT)/docs (health: http://127.0.0.1:$(PORT)/health)"
	@cd $(BUILD_DIR)/bin && TESSARYN_BACKEND_PORT=$(PORT) ./tessaryn-backend

test: build
	@cd $(BUILD_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 600

bench: build
	@./bench/run.sh $(BUILD_DIR)

clean:
	@rm -rf $(BUILD_DIR)
