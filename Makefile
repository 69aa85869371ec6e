# Two entry points: `make run` and `make test`. Each installs what it needs first. `make` alone
# lists the targets.
SHELL := /bin/bash
PRESET ?= default
BUILD_DIR := build/$(PRESET)
RUN_ARGS ?= --status 10 --clock host
APT_PKGS := cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev libmodbus-dev libcli11-dev mbpoll python3-pymodbus gnuplot-nox \
            libcpp-httplib-dev nlohmann-json3-dev \
            gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib qemu-system-arm

# What only the tests need besides: the field console's page is tested in a real browser.
TEST_PKGS := chromium chromium-driver python3-selenium

.PHONY: help deps test-deps install-pkgs configure build programs run run-portvane test test-fast test-one test-asan bench accuracy fuzz firmware-size board-smoke tidy format clean power-cut-long soak field-bench field-day field-rollout field-channels console-bench console-screens

help:
	@echo 'make run           build the programs (solvane, portvane, vanectl) and run solvane in real'
	@echo '                   time; RUN_ARGS="..." passes its options (default: $(RUN_ARGS))'
	@echo 'make run-portvane  build and run the communication board program (PORTVANE_ARGS="...")'
	@echo 'make programs      build the programs only, no tests'
	@echo 'make test          every test, optimised and under the sanitizers, the fuzzers, the board images'
	@echo 'make test-fast     the in-process cases of the optimised build only (under a minute once built)'
	@echo 'make test-asan     the tests under AddressSanitizer and UndefinedBehaviorSanitizer only'
	@echo 'make bench         the benchmarks'
	@echo 'make accuracy      tracking accuracy against the independent sun reference, into bench/RESULTS.md;'
	@echo '                   ACCURACY_PICTURES=DIR also draws each default-model day (vanectl plot)'
	@echo 'make fuzz          the libFuzzer targets, 15 s each'
	@echo 'make firmware-size cross-build the firmware for the board and check its budgets'
	@echo 'make board-smoke   boot the main image in the emulator (qemu-system-arm) and check what it can show'
	@echo 'make power-cut-long a longer power-cut sweep with a larger image (POWER_CUT_PACKETS=N)'
	@echo 'make soak          the soak: DAYS=N simulated days (default 30) of the whole controller under'
	@echo '                   a seeded master and world, invariants checked throughout (SOAK_SEED=S)'
	@echo 'make field-bench   vanefield: polling cycle for 10, 100, 250 units; 1000 units at --speed 1;'
	@echo '                   100 units at --speed max'
	@echo 'make field-day     50 units through a day, 5 of them reached through a relay'
	@echo 'make field-rollout a 64 KB image to 100 units by broadcast against unicast (real time)'
	@echo 'make field-channels two channels, two vanefield processes, one master over Modbus TCP'
	@echo 'make console-bench the field console against CONSOLE_UNITS units (default 1000, 250 a channel)'
	@echo '                   in real time: its polling cycle, the time from a change to its JSON; and'
	@echo '                   its store and JSON for 1000 units (Google Benchmark)'
	@echo 'make console-screens the console in a headless browser against 20 units; its screenshots'
	@echo '                   into docs/console-field.png and docs/console-unit.png'
	@echo 'make tidy | format | clean'
	@echo 'make deps          install the Debian packages the build needs (make test-deps: and the tests)'

deps:
	@$(MAKE) --no-print-directory install-pkgs PKGS="$(APT_PKGS)"

test-deps: deps
	@$(MAKE) --no-print-directory install-pkgs PKGS="$(TEST_PKGS)"

install-pkgs:
	@missing=""; for p in $(PKGS); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  if [ "$$(id -u)" = 0 ]; then SUDO=""; else SUDO=sudo; fi; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

configure: deps
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET)

# The programs only: a user who wants to run the controller does not wait for the tests.
programs: configure
	cmake --build --preset $(PRESET) --target solvane portvane vanectl vanefield vaneconsole

run: programs
	./$(BUILD_DIR)/solvane $(RUN_ARGS)

# The communication board's firmware: builds only the portvane program, then runs it in real
# time (PORTVANE_ARGS passes other options).
PORTVANE_ARGS ?=
run-portvane: configure
	cmake --build --preset $(PRESET) --target portvane
	./$(BUILD_DIR)/portvane $(PORTVANE_ARGS)

# The optimised build's tests; then one clang build under ASan and UBSan runs the same tests
# and a short run of each fuzz target; then the board images against their budgets and the main
# image booted in the emulator. Many of the optimised tests wait on real time, so the sanitizer
# build and the board images are built meanwhile at the lowest priority, on what the tests leave
# of the processors (its output in build/background-build.log, shown when it fails).
test: test-deps
	@[ -f build/default/build.ninja ] || cmake --preset default
	@[ -f build/asan/build.ninja ] || cmake --preset asan
	@[ -f build/board/build.ninja ] || cmake --preset board
	cmake --build --preset default
	@echo "building the sanitizer tests and the board images meanwhile (build/background-build.log)"
	@setsid nice -n 19 sh -c 'cmake --build --preset asan && cmake --build --preset board' \
	    > build/background-build.log 2>&1 & bg=$$!; \
	trap 'kill -- -$$bg 2>/dev/null' EXIT INT TERM; \
	ctest --preset default || exit 1; \
	echo "waiting for the sanitizer build and the board images"; \
	if ! wait $$bg; then tail -n 60 build/background-build.log; \
	  echo "the sanitizer build or the board images failed: build/background-build.log"; exit 1; fi; \
	tail -n 2 build/background-build.log
	ctest --preset asan
	$(MAKE) firmware-size
	$(MAKE) board-smoke

# The fast tier: the optimised build's in-process cases (label "unit"); not the cases that start
# the built programs, nor the whole-program runs, the soak or the browser.
test-fast: build
	ctest --preset default -L '^unit$$'

test-one: build test-deps
	ctest --preset $(PRESET)

test-asan:
	$(MAKE) test-one PRESET=asan

# The fuzz targets alone (the sanitizer build), each for its short test run.
fuzz: deps
	@[ -f build/asan/build.ninja ] || cmake --preset asan
	cmake --build --preset fuzz
	ctest --preset fuzz

# Each fuzz target for FUZZ_SECONDS, one after the other, from the repository's seeds and what
# earlier runs found (build/asan/corpus/NAME); prints the executions and their rate per target.
# A failing input is written to build/asan/fuzz-artifacts/ and stops the run.
.PHONY: fuzz-long
FUZZ_SECONDS ?= 600
FUZZ_TARGETS = $(basename $(notdir $(wildcard fuzz/fuzz_*.cpp)))
fuzz-long: deps
	@[ -f build/asan/build.ninja ] || cmake --preset asan
	cmake --build --preset fuzz
	@mkdir -p build/asan/fuzz-artifacts
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build/asan/corpus/$$t; \
	  echo "== $$t: $(FUZZ_SECONDS) s"; \
	  ./build/asan/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=30 -print_final_stats=1 \
	    -artifact_prefix=build/asan/fuzz-artifacts/$$t- build/asan/corpus/$$t fuzz/corpus/$$t \
	    > build/asan/$$t.log 2>&1 || { tail -40 build/asan/$$t.log; exit 1; }; \
	  grep -E 'stat::(number_of_executed_units|average_exec_per_sec)' build/asan/$$t.log; \
	done

# The firmware of the three configurations cross-built and linked for the board: text, data and
# bss of each image; fails when one is over the flash or RAM budget or leaves the seam.
firmware-size: deps
	@[ -f build/board/build.ninja ] || cmake --preset board
	cmake --build --preset board --target firmware-size

# The main configuration's image for the emulator's STM32F405 (qemu-system-arm, machine
# netduinoplus2), booted with instruction counting: the kernel and its twelve tasks at their
# periods, the tick and timer-2 rates, a register read answered on USART1, the sun position
# against the host build's (board_sun_reference), the task stacks' high-water marks, the flash
# controller's register order; then the kernel's cases on the board's port.
board-smoke: deps
	@[ -f build/board/build.ninja ] || cmake --preset board
	cmake --build --preset board --target board-emulator
	@[ -f build/default/build.ninja ] || cmake --preset default
	cmake --build --preset default --target board_sun_reference
	python3 tests/board/board_smoke.py --elf build/board/solvane-emu.elf \
	    --kernel-cases build/board/kernel-cases-emu.elf \
	    --sun-reference build/default/board_sun_reference

# The power-cut sweep with a larger staged image (POWER_CUT_PACKETS packets, default 64): every
# program and erase of the scenario cut in turn, the boot loader's copy word by word.
POWER_CUT_PACKETS ?= 64
power-cut-long: configure
	cmake --build --preset $(PRESET) --target test_power_cut_sweep
	POWER_CUT_SWEEP_PACKETS=$(POWER_CUT_PACKETS) ./$(BUILD_DIR)/test_power_cut_sweep

# The soak: DAYS simulated days at full speed under the master and world of seed SOAK_SEED;
# prints a summary, and on a failure the seed and the command that replays the same run.
DAYS ?= 30
SOAK_SEED ?= 1
soak: configure
	cmake --build --preset $(PRESET) --target soak
	./$(BUILD_DIR)/soak --days $(DAYS) --seed $(SOAK_SEED)

# Google Benchmark (the idle pace, one drive tick with both motors running, the sun task), then
# a whole idle and tracking day at full speed, median of BENCH_DAYS runs each, with the tracking
# error of the last day.
BENCH_DAYS ?= 3
bench:
	$(MAKE) build PRESET=bench
	./build/bench/bench/solvane_bench
	bench/day_pace.sh build/bench/solvane $(BENCH_DAYS)

# Tracking accuracy against the independent sun reference, into bench/RESULTS.md: the sun and
# target rows from the firmware's functions (instant), then one simulated tracking day per run
# and sun model, in sequence (minutes each). ACCURACY_ARGS=--no-motors leaves the days out.
# ACCURACY_PICTURES=DIR also draws each default-model day with vanectl plot (DIR/SITE-DATE.png).
ACCURACY_RUNS ?= shanghai@2024-06-21,golden@2024-06-21,alice@2024-06-21,shanghai@2024-03-20,golden@2024-03-20,alice@2024-03-20
ACCURACY_EVERY ?= 60
ACCURACY_ARGS ?=
ACCURACY_PICTURES ?=
accuracy: configure
	cmake --build --preset default --target solvane sun_accuracy $(if $(ACCURACY_PICTURES),vanectl)
	@[ -f build/precise/build.ninja ] || cmake --preset precise
	cmake --build --preset precise --target solvane
	./build/default/bench/sun_accuracy --runs $(ACCURACY_RUNS) --every $(ACCURACY_EVERY) \
	    --solvane build/default/solvane --solvane-precise build/precise/solvane \
	    --out bench/RESULTS.md \
	    $(if $(ACCURACY_PICTURES),--pictures $(ACCURACY_PICTURES) --vanectl build/default/vanectl) \
	    $(ACCURACY_ARGS)

# Static checks over the firmware and host sources (not the tests, nor the board files, which
# only the cross compiler builds).
tidy: configure
	clang-tidy -p $(BUILD_DIR) --quiet $$(git ls-files '*.cpp' | grep -v -E '^(tests|bench|fuzz|platform/stm32f4)/')

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build

# The field program's benchmarks (bench/field/), on the optimised build: the polling cycle, what a
# large field costs this machine, a day of 50 units, a roll-out to 100, two channels.
FIELD_BIN = build/default
field-programs: configure
	cmake --build --preset default --target vanefield vanectl
field-bench: field-programs
	bench/field/poll_cycle.sh $(FIELD_BIN)/vanefield "10 100 250"
	bench/field/scale.sh $(FIELD_BIN)/vanefield
field-day: field-programs
	bench/field/day.sh $(FIELD_BIN)/vanefield $(FIELD_BIN)/vanectl $(FIELD_DAY_OUT)
field-rollout: field-programs
	bench/field/rollout.sh $(FIELD_BIN)/vanefield $(FIELD_BIN)/vanectl
field-channels: field-programs
	bench/field/channels.sh $(FIELD_BIN)/vanefield

# The field console: its own costs for 1000 units (the bench preset), then the console against
# a real-time field of CONSOLE_UNITS units over Modbus TCP gateways.
CONSOLE_UNITS ?= 1000
console-bench: field-programs
	@[ -f build/bench/build.ninja ] || cmake --preset bench
	cmake --build --preset bench --target console_bench
	./build/bench/bench/console_bench
	cmake --build --preset default --target vaneconsole
	/usr/bin/python3 bench/console/console_bench.py $(FIELD_BIN) --units $(CONSOLE_UNITS)
console-screens: field-programs test-deps
	cmake --build --preset default --target vaneconsole
	/usr/bin/python3 tests/test_console_browser.py --bin $(FIELD_BIN) --source . --docs docs
