# The front door: `make check` runs every test layer, `make run` boots Tovix
# on this terminal.  Both install what a fresh machine lacks first.

BUILD ?= build
JOBS ?= $(shell nproc)
DEFAULT_APPEND := earlyprintk=serial,ttyS0,115200 console=ttyS0,115200

# ---- `make run`'s machine; `make help` shows the table.
SMP ?= 2
MEM ?= 512M
NET ?= user
NIC ?= ne2k_pci
FWD ?=
APPEND ?=
ARCHIVE ?= busybox
VGA ?= 0
EFI ?= 0

comma := ,
empty :=
space := $(empty) $(empty)
RUN_BUILD = $(abspath $(BUILD))
# The cards: QEMU's device and the driver's options.  The PCI card is found
# on its bus; the ISA card's place is given to both sides from here (busybox
# modprobe takes ne2kfront.io= and the like from the boot line).
ISA_IO := 0x300
ISA_IRQ := 10
RUN_NIC_ne2k_pci := ne2k_pci
RUN_NIC_ne2k_isa := ne2k_isa,iobase=$(ISA_IO),irq=$(ISA_IRQ)
RUN_NIC_OPTIONS_ne2k_isa := ne2kfront.io=$(ISA_IO) ne2kfront.irq=$(ISA_IRQ)
RUN_NIC = $(or $(RUN_NIC_$(NIC)),$(error NIC is ne2k_pci or ne2k_isa, not '$(NIC)'))
# The network: the card on QEMU's user network with its host forwards
# (FWD: tcp:PORT and udp:PORT, split by commas or spaces), and the boot
# option on which the archive's start-up loads the driver and asks for a
# lease (usr/busybox/netstart); or nothing at all.
RUN_NET_user = --nic $(RUN_NIC) $(foreach f,$(subst $(comma),$(space),$(FWD)),--hostfwd $(f))
RUN_NET_APPEND_user = netstart=ne2kfront $(RUN_NIC_OPTIONS_$(NIC))
RUN_NET_none = $(if $(strip $(FWD)),$(error FWD needs the card: NET=none leaves it out))
RUN_NET = $(if $(filter user none,$(NET)),$(RUN_NET_$(NET)),$(error NET is user or none, not '$(NET)'))
# The RAM disks: the busybox archive, or the real-programs archive with
# busybox init and the same start-up over it, whose init rdinit= names in
# place of the archive's own test /init (cmake/make_run.cmake).
RUN_INITRD_busybox = $(RUN_BUILD)/busybox-archive/busybox.cpio.gz
RUN_INITRD_real = $(RUN_BUILD)/busybox-archive/real-shell.cpio.gz
RUN_INIT_real = rdinit=/sbin/init
RUN_INITRD = $(or $(RUN_INITRD_$(ARCHIVE)),$(error ARCHIVE is busybox or real, not '$(ARCHIVE)'))
# The early console steps aside once ttyS0's console is up, and console=
# comes last so that ttyS0 stays /dev/console whatever APPEND adds; APPEND
# comes after make run's own options, so that one of the same name
# replaces them.
RUN_APPEND = earlyprintk=serial,ttyS0,115200 $(RUN_INIT_$(ARCHIVE)) $(RUN_NET_APPEND_$(NET)) $(APPEND) \
	console=ttyS0,115200
# The screen: none, or with VGA=1 QEMU's window (on VNC when there is no
# display to open one on); ttyS0 stays the console either way.
RUN_DISPLAY_0 =
RUN_DISPLAY_1 = --display window
RUN_DISPLAY = $(if $(filter 0 1,$(VGA)),$(RUN_DISPLAY_$(VGA)),$(error VGA is 0 or 1, not '$(VGA)'))
# The firmware: SeaBIOS and the multiboot image, or with EFI=1 the 32-bit
# UEFI firmware (q35 with SMM, a fresh variable store) starting vmtovix.efi.
RUN_FIRMWARE_0 = --kernel $(RUN_BUILD)/vmtovix
RUN_FIRMWARE_1 = --kernel $(RUN_BUILD)/vmtovix.efi --efi $(RUN_BUILD)/ovmf/root/usr/share/OVMF
RUN_FIRMWARE = $(if $(filter 0 1,$(EFI)),$(RUN_FIRMWARE_$(EFI)),$(error EFI is 0 or 1, not '$(EFI)'))
RUN_ARGS = $(RUN_FIRMWARE) --initrd $(RUN_INITRD) --smp $(SMP) --memory $(MEM) $(RUN_NET) \
	$(RUN_DISPLAY) --append '$(strip $(RUN_APPEND))'
# A wrong variable stops `make run` before the build.
ifneq ($(filter run run-args,$(MAKECMDGOALS)),)
RUN_CHECKED := $(RUN_ARGS)
endif

CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=
# The compiler cache keys on paths relative to the tree and not on the
# directory it builds in, so that a fresh clone elsewhere (CI's) hits what
# another tree built.  A setting of the caller's own stays.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
# ccache is installed by `deps`, so ask for it when configuring, not before.
# The launcher carries the two settings, so that a bare `ninja -C build`
# compiles exactly as `make` does: without them the recorded source names
# (__FILE__) would be absolute in some objects and relative in others.
CCACHE_LAUNCHER = env;CCACHE_BASEDIR=$(CCACHE_BASEDIR);CCACHE_NOHASHDIR=$(CCACHE_NOHASHDIR);ccache
CCACHE_FLAGS = $$(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER="$(CCACHE_LAUNCHER)" -DCMAKE_C_COMPILER_LAUNCHER="$(CCACHE_LAUNCHER)")

.PHONY: all deps configure build check run run-args help bench clean

all: build

deps:
	@sh tools/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) $(CCACHE_FLAGS) >/dev/null

build: configure
	@ninja -C $(BUILD) -j $(JOBS)

# Two CTest slots per CPU: busy tests take two, boots that mostly wait on
# the guest's clock one (cmake/test_limits.cmake).  More slots do not
# shorten a small host's run: its CPUs are already full, and each boot
# only takes longer.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
check: build
	@cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

# In-guest micro-benchmarks: guest instructions per operation, counted
# under -icount shift=0 with sleep=off, so the figures repeat from run to
# run: a halted CPU's virtual time jumps to its next timer rather than
# following the host's clock, so a busy host moves no tick.  The
# kernel's own, then the user-space ones (bench/user_bench.cpp as /init),
# then the tmpfs file and UDP paths of these under SETovix, enforcing (the
# module cannot be switched off in a running kernel, so each figure is
# held to the same path of the run without it); the file paths under
# Sumivo, disabled and then enforcing, in one boot of their own; the same
# and the 4 KiB read under Ostrand, unconfined and then confined;
# at the end one table of every path against its budget
# (tools/bench-table.py, where the budgets are).  One path's instructions
# per function: tools/profile-bench.py.  The kernel's run has no HPET, whose
# legacy replacement would keep the PIT the IRQ figures time off IRQ 0.
# The paths across CPUs run in two more boots, on four CPUs; the swap
# round trip in a sixth, a 64 MiB kernel swapping to the test block
# driver's disk in the 128 MiB beside it; a seventh with memory groups on;
# then the console write against a pseudo-terminal pair; then drawing on
# the boot frame buffer in a 1024x768 32-bit mode.  Last, the start-up itself:
# vmtovix with the busybox archive, from its first instruction to /init's,
# with the steps that cost most (tools/boot-bench.py).
# The bench archive again under SETovix, enforcing, behind t_stx_init with
# the bench's policy; its figures are held to the same keys of the run
# without a module.
BENCH_SETOVIX_APPEND = security=setovix enforcing=1 rdinit=/bin/t_stx_init stx_policy=/etc/setovix/bench.pol \
	stx_run=/init bench_setovix=1
# The bench archive under Sumivo: the bench program is its own loader, and
# /init, the trigger, measures in its disabled domain, then again in an
# enforcing child domain it executes itself into.
BENCH_SUMIVO_APPEND = security=sumivo Sumivo_loader=/sbin/su-bench-loader Sumivo_trigger=/init bench_sumivo=1
# The bench archive under Ostrand: /init measures unconfined, loads the
# bench profile and executes itself into it, then measures again.
BENCH_OSTRAND_APPEND = security=ostrand bench_ostrand=1
# One boot of `make bench`: $(1) names its log, $(2) are the runner's own
# options, $(3) the command line after the default one.
define bench_boot
	@python3 tools/run-qemu.py --kernel $(BUILD)/vmtovix-test --icount 0 --icount-sleep-off --timeout 600 $(2) \
		--append "$(DEFAULT_APPEND) $(3)" --show '^bench(-data)?:' \
		> $(BUILD)/bench-$(1).log; s=$$?; grep -v '^bench-data:' $(BUILD)/bench-$(1).log; exit $$s
endef
COMMA := ,
BENCH_USER = --initrd $(BUILD)/user/bench.cpio.gz --init-verdict
bench: build
	$(call bench_boot,kernel,--qemu-arg=-no-hpet,ktest=bench$(COMMA)bench_irq$(COMMA)bench_skb$(COMMA)bench_netdev$(COMMA)bench_route6$(COMMA)bench_crypto$(COMMA)bench_zarkle$(COMMA)bench_trace_ring$(COMMA)bench_gpio$(COMMA)bench_spi)
	$(call bench_boot,user,$(BENCH_USER),tbd.nr=1 tbd.size_mb=8)
	$(call bench_boot,setovix-user,$(BENCH_USER),$(BENCH_SETOVIX_APPEND))
	$(call bench_boot,sumivo-user,$(BENCH_USER),$(BENCH_SUMIVO_APPEND))
	$(call bench_boot,ostrand-user,$(BENCH_USER),$(BENCH_OSTRAND_APPEND))
	$(call bench_boot,smp-kernel,--smp 4,ktest=bench_smp)
	$(call bench_boot,smp-user,--smp 4 $(BENCH_USER),bench_smp=1)
	$(call bench_boot,swap-user,--memory 192M $(BENCH_USER),memmap=128M\$$64M tbd.phys=64M$(COMMA)128M tbd.nr=1 bench_swap=1)
	$(call bench_boot,memcg-user,$(BENCH_USER),cgroup_enable=memory bench_memcg=1)
	$(call bench_boot,rpm-user,$(BENCH_USER),tbd.nr=2 tbd.size_mb=8 tbd.mode=sq tbd.rpm_ms=1000 bench_rpm=1)
	$(call bench_boot,vt-user,--initrd $(BUILD)/user/vt_bench.cpio.gz --init-verdict,rdinit=/bin/t_vt_bench)
	$(call bench_boot,fb-kernel,,handoff.video=1024x768x32 ktest=bench_fb)
	@python3 tools/boot-bench.py --build $(BUILD) \
		> $(BUILD)/bench-boot.log; s=$$?; grep -v '^bench-data:' $(BUILD)/bench-boot.log; exit $$s
	@echo
	@python3 tools/bench-table.py $(BUILD)/bench-kernel.log $(BUILD)/bench-user.log $(BUILD)/bench-setovix-user.log \
		$(BUILD)/bench-sumivo-user.log $(BUILD)/bench-ostrand-user.log \
		$(BUILD)/bench-smp-kernel.log $(BUILD)/bench-smp-user.log $(BUILD)/bench-swap-user.log \
		$(BUILD)/bench-memcg-user.log $(BUILD)/bench-rpm-user.log $(BUILD)/bench-vt-user.log \
		$(BUILD)/bench-fb-kernel.log $(BUILD)/bench-boot.log

# A root shell on ttyS0: busybox init and ash, or with ARCHIVE=real dash
# and the real programs; the network is up by itself.
run: build
	@python3 tools/run-qemu.py --interactive $(RUN_ARGS)

# The runner's arguments `make run` would pass, one a line, without
# building anything: the sessions of cmake/make_run.cmake boot these.
run-args:
	@printf '%s\n' $(RUN_ARGS)

help:
	@echo 'make check        install what is missing, build, run every test layer'
	@echo 'make run          boot vmtovix to a root shell on this terminal (Ctrl-A X quits)'
	@echo 'make bench        in-guest benchmarks: guest instructions per operation'
	@echo 'make run-args     the runner arguments make run would use, one a line'
	@echo
	@echo 'make run VAR=VALUE:'
	@echo '  SMP=2            CPUs'
	@echo '  MEM=512M         memory, as QEMU writes it (1G, 768M)'
	@echo '  NET=user         a card on QEMU'"'"'s user network: eth0 gets 10.0.2.15/24 by DHCP at boot,'
	@echo '                   gateway 10.0.2.2 (the host); NET=none: no card, no lease'
	@echo '  NIC=ne2k_pci     the card: ne2k_pci, or ne2k_isa (at I/O port $(ISA_IO), IRQ $(ISA_IRQ))'
	@echo '  FWD=             host forwards, e.g. FWD=tcp:80,udp:53: a free 127.0.0.1 port each to the'
	@echo '                   guest'"'"'s PORT, printed as "forwarded: tcp 127.0.0.1:HOSTPORT -> guest:80"'
	@echo '  APPEND=          more boot options (after make run'"'"'s own, before console=ttyS0,115200)'
	@echo '  ARCHIVE=busybox  the RAM disk: busybox (init and ash), or real (dash as /bin/sh, strace,'
	@echo '                   stress-ng and busybox'"'"'s applets)'
	@echo '  VGA=0            VGA=1: the VGA screen in QEMU'"'"'s window, or on VNC (127.0.0.1:5900 or the'
	@echo '                   next free port) without a display; getty runs on tty1 and tty2'
	@echo '  EFI=0            EFI=1: boot vmtovix.efi through the 32-bit UEFI firmware (q35, SMM),'
	@echo '                   with a fresh copy of its variable store'

clean:
	rm -rf $(BUILD)
