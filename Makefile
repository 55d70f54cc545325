# The front door. `make run` starts the engine; `make test` builds and runs every test.
#   make run PROFILE_DIR=/abs/path                 the profile folder (default under $HOME/.local/share)
#   make test SANITIZE=address|thread|undefined   sanitizer build in build-<kind>/
#   make e2e SANITIZE=address|thread               only the engine binary with the sanitizer, in
#                                                  build-<kind>/, under the end-to-end tests of build/
#   make bench                                     builds and runs the benchmarks
#   make fuzz [FUZZ_SECONDS=60]                    clang/libFuzzer build in build-fuzz/, each target run in turn
#   make soak [SOAK_CYCLES=1000]                   drives one engine through many session cycles, then
#                                                  checks for leaked children, descriptors, threads, memory
SANITIZE ?=
ifeq ($(SANITIZE),)
BUILD_DIR ?= build
else
BUILD_DIR ?= build-$(SANITIZE)
endif
JOBS ?= $(shell nproc)
PROFILE_DIR ?= $(HOME)/.local/share/tavik-engine/profile
FUZZ_SECONDS ?= 60
SOAK_CYCLES ?= 1000

.PHONY: all deps configure build test e2e run bench fuzz soak clean

all: build

deps:
	@scripts/ensure-deps

$(BUILD_DIR)/build.ninja: | deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DTAVIK_SANITIZE=$(SANITIZE) >/dev/null

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The real agents (scripts/install-agents, pinned, in a cache outside the checkout) are installed
# as the Debian packages are; where that cannot be done (no npm, no network) their tests show as
# skipped.
test: build
	@scripts/install-agents || echo "make test: the real agents could not be installed; their tests are skipped" >&2
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The end-to-end tests drive the engine binary as a host does, so a sanitizer build of that binary
# alone, run under the plain build's tests, checks what they reach in a fraction of the time a
# whole sanitizer build takes; `make test SANITIZE=...` still instruments the tests themselves too.
e2e:
	@case "$(SANITIZE)" in address|thread|undefined) ;; *) echo "make e2e: set SANITIZE=address, thread or undefined" >&2; exit 2;; esac
	@$(MAKE) --no-print-directory build SANITIZE= BUILD_DIR=build
	@$(MAKE) --no-print-directory configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target tavik-engine
	@cd build && TAVIK_ENGINE_BINARY="$(abspath $(BUILD_DIR))/tavik-engine" TAVIK_ENGINE_SANITIZER=$(SANITIZE) ctest --output-on-failure -j $(JOBS) -L e2e

# Standard output carries the engine's frames and nothing else: build output goes to standard
# error. The paths are checked before anything is built or created.
run:
	@case "$(HOME)" in /*) ;; *) echo "make run: HOME is unset or not an absolute path; set it to your home directory: HOME=/path/to/home make run" >&2; exit 2;; esac
	@case "$(PROFILE_DIR)" in /*) ;; *) echo "make run: PROFILE_DIR is empty or not an absolute path; set it to the engine's profile folder: make run PROFILE_DIR=/path/to/profile" >&2; exit 2;; esac
	@$(MAKE) --no-print-directory configure >&2
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target tavik-engine >&2
	@mkdir -p "$(PROFILE_DIR)"
	@echo "tavik-engine: home $(HOME), profile $(PROFILE_DIR); type one JSON frame per line, Ctrl-D ends" >&2
	@$(BUILD_DIR)/tavik-engine --home "$(HOME)" --profile "$(PROFILE_DIR)"

bench: build
	@for b in $(BUILD_DIR)/bench_*; do echo "== $$b"; $$b || exit 1; done

# The fuzz build is its own: clang with libFuzzer, AddressSanitizer and UBSan, fuzz targets only.
fuzz: deps
	@scripts/ensure-fuzz-deps
	@cmake -S . -B build-fuzz -G Ninja -DTAVIK_SANITIZE=fuzz -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzz_all
	@scripts/fuzz build-fuzz $(FUZZ_SECONDS)

# The soak program is left out of `make test`: it runs only here, on the build of $(BUILD_DIR).
soak: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target tavik-soak
	@$(BUILD_DIR)/tavik-soak --cycles $(SOAK_CYCLES)

clean:
	rm -rf build build-address build-thread build-undefined build-fuzz
