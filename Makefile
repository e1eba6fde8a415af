# Entry points: `make run` starts the product, `make test` runs every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
PORT ?= 8000

# What running needs: the two programs and what they load at run time (the secret library, the image
# module, the backend's root files and API explorer assets, the web UI bundle compiled into the
# desktop program). The test programs are built by `make test` only.
PROGRAMS := tessaryn-backend tessaryn

# The source-tree layout's data folder (platform/app_paths: source_tree_backend_env): the backend
# keeps its database, keys, settings, files and logs in server/, outside the build tree, the same
# folder the desktop program uses when it runs from this checkout. `make clean` never touches it.
SERVER_DIR := $(CURDIR)/server
DATA_DIR := $(SERVER_DIR)/data
BACKEND_ENV := \
  TESSARYN_APP_SUPPORT_DIR=$(DATA_DIR) \
  TESSARYN_DATA_DIR=$(DATA_DIR) \
  TESSARYN_DEPLOY_DATA_DIR=$(DATA_DIR)/deploy_data \
  TESSARYN_LOG_DIR=$(SERVER_DIR)/logs \
  TESSARYN_SETTINGS_DIR=$(DATA_DIR) \
  ZOM_DB_PATH=$(DATA_DIR)/tessaryn.db \
  ZOM_DEFAULT_STORAGE_BASE=$(DATA_DIR)/storage

.PHONY: deps deps-test configure build programs run ui test clean bench package

deps:
	@./scripts/install-deps.sh

deps-test:
	@./scripts/install-deps.sh --test

configure:
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then cmake -S . -B $(BUILD_DIR) -G Ninja; fi

programs: deps
	@$(MAKE) --no-print-directory configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(PROGRAMS)

build: deps
	@$(MAKE) --no-print-directory configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: programs
	@echo "Tessaryn backend on http://127.0.0.1:$(PORT) (API explorer: /docs, health: /health); data in $(DATA_DIR)"
	@echo "Open the UI: build/bin/tessaryn (desktop window), or 'make ui' in another terminal and http://localhost:3000/"
	@cd $(SERVER_DIR) && env $(BACKEND_ENV) $(abspath $(BUILD_DIR))/bin/tessaryn-backend --port $(PORT)

# The web UI's development page on http://localhost:3000/ against the `make run` backend on PORT
# (run both, in two terminals). Uses the Node that builds the UI (scripts/node-check.sh).
ui: deps
	@cd shell/ui && NODE="$$(../../scripts/node-check.sh)" && \
	  VITE_TESSARYN_BACKEND_URL=http://localhost:$(PORT) "$$NODE" node_modules/vite/bin/vite.js --port 3000 --strictPort

# The test peers (database servers, sshd, web servers, browser) come with the tests only.
test: deps-test
	@$(MAKE) --no-print-directory build
	@cd $(BUILD_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 600

# The installable bundle as build/package/tessaryn-<version>-linux-<arch>.tar.gz (cmake/bundle.cmake).
package: programs
	@./scripts/package.sh $(BUILD_DIR) $(BUILD_DIR)/package

bench: build
	@./bench/run.sh $(BUILD_DIR)

# Removes the build output only; the data folder (server/data) stays.
clean:
	@rm -rf $(BUILD_DIR)
