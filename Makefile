# The front door: `make check` runs every test layer, `make run` boots Tovix
# on this terminal.  Both install what a fresh machine lacks first.

BUILD ?= build
APPEND ?=
JOBS ?= $(shell nproc)
DEFAULT_APPEND := earlyprintk=serial,ttyS0,115200
# `make run`: the early console steps aside once ttyS0's console is up, and
# console= comes last so that ttyS0 stays /dev/console whatever APPEND adds.
RUN_APPEND = earlyprintk=serial,ttyS0,115200 $(APPEND) console=ttyS0,115200

CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=
# ccache is installed by `deps`, so ask for it when configuring, not before.
CCACHE_FLAGS = $$(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

.PHONY: all deps configure build check run bench clean

all: build

deps:
	@sh tools/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) $(CCACHE_FLAGS) >/dev/null

build: configure
	@ninja -C $(BUILD) -j $(JOBS)

check: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# In-guest micro-benchmarks: guest instructions per operation, counted
# under -icount shift=0, so the figures repeat from run to run.  The
# kernel's own, then the user-space ones (bench/user_bench.cpp as /init);
# at the end one table of every path against its budget
# (tools/bench-table.py, where the budgets are).  One path's instructions
# per function: tools/profile-bench.py.  The kernel's run has no HPET, whose
# legacy replacement would keep the PIT the IRQ figures time off IRQ 0.
# The paths across CPUs run in two more boots, on four CPUs.
bench: build
	@python3 tools/run-qemu.py --kernel $(BUILD)/vmtovix-test --icount 0 --timeout 600 --qemu-arg=-no-hpet \
		--append "$(DEFAULT_APPEND) ktest=bench,bench_irq,bench_skb,bench_netdev" --show '^bench(-data)?:' \
		> $(BUILD)/bench-kernel.log; s=$$?; grep -v '^bench-data:' $(BUILD)/bench-kernel.log; exit $$s
	@python3 tools/run-qemu.py --kernel $(BUILD)/vmtovix-test --icount 0 --timeout 600 \
		--initrd $(BUILD)/user/bench.cpio.gz --init-verdict \
		--append "$(DEFAULT_APPEND) tbd.nr=1 tbd.size_mb=8" --show '^bench(-data)?:' \
		> $(BUILD)/bench-user.log; s=$$?; grep -v '^bench-data:' $(BUILD)/bench-user.log; exit $$s
	@python3 tools/run-qemu.py --kernel $(BUILD)/vmtovix-test --icount 0 --timeout 600 --smp 4 \
		--append "$(DEFAULT_APPEND) ktest=bench_smp" --show '^bench(-data)?:' \
		> $(BUILD)/bench-smp-kernel.log; s=$$?; grep -v '^bench-data:' $(BUILD)/bench-smp-kernel.log; exit $$s
	@python3 tools/run-qemu.py --kernel $(BUILD)/vmtovix-test --icount 0 --timeout 600 --smp 4 \
		--initrd $(BUILD)/user/bench.cpio.gz --init-verdict \
		--append "$(DEFAULT_APPEND) bench_smp=1" --show '^bench(-data)?:' \
		> $(BUILD)/bench-smp-user.log; s=$$?; grep -v '^bench-data:' $(BUILD)/bench-smp-user.log; exit $$s
	@echo
	@python3 tools/bench-table.py $(BUILD)/bench-kernel.log $(BUILD)/bench-user.log \
		$(BUILD)/bench-smp-kernel.log $(BUILD)/bench-smp-user.log

# The busybox archive: busybox as init, a root shell on ttyS0.
run: build
	@python3 tools/run-qemu.py --interactive --kernel $(BUILD)/vmtovix \
		--initrd $(BUILD)/busybox-archive/busybox.cpio.gz --append "$(strip $(RUN_APPEND))"

clean:
	rm -rf $(BUILD)
