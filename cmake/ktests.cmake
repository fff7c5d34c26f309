# Kernel-layer tests: boots of the test image under QEMU, one CTest entry
# each, plus the checks of the built image itself.

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(TOVIX_RUNNER ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/run-qemu.py)
set(TOVIX_TEST_IMAGE $<TARGET_FILE:vmtovix-test>)
# The early console prints until ttyS0's console takes over, then steps
# aside: kept, it would print every later line a second time.  The scan
# for ISA Plug and Play cards, a third of a second of timed waits on a
# machine that has none, is left to the boots that show the whole start-up
# (kernel.image.boots), the real programs' and `make run`'s.  ttyS0 is
# named as the console: with a display, the virtual consoles' kernel-message
# console registers first and would otherwise take over from the early one.
set(TOVIX_PLAIN_CONSOLE "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200")
set(TOVIX_TEST_CONSOLE "${TOVIX_PLAIN_CONSOLE} noisapnp")

# Time limits catch hangs, nothing else.  A run that takes seconds on an
# idle machine takes 5-10 times as long under software emulation beside
# three busy processes per core; the limits leave room for more than that,
# and cost nothing on an idle machine, where every run ends by itself
# (its verdict, or a fatal report and silence).  CTest's own limit comes
# after the runner's, so that the runner reports the console's tail.
set(TOVIX_QEMU_LIMIT 300)
set(TOVIX_QEMU_CTEST_LIMIT 330)
# Every suite in one boot: about a minute on an idle machine.
set(TOVIX_QEMU_LIMIT_ALL 900)
set(TOVIX_QEMU_CTEST_LIMIT_ALL 930)

# MEMORY and SMP size the machine (the runner's defaults otherwise);
# INITRD names a file the loader passes as the initial RAM disk.  MACHINE
# is QEMU's machine (pc by default); QEMU lists further QEMU options, each
# one word with its value ("-no-hpet", "-device loader,file=...").
function(tovix_boot_test name)
    cmake_parse_arguments(T "EXPECT_FAILURE" "TIMEOUT;APPEND;MEMORY;SMP;CPU;INITRD;RTC;MACHINE" "EXPECT;QEMU;REJECT;RUNNER_ARGS" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT ${TOVIX_QEMU_LIMIT})
    endif()
    set(extra)
    if(T_EXPECT_FAILURE)
        list(APPEND extra --expect-failure)
    endif()
    if(T_MEMORY)
        list(APPEND extra --memory ${T_MEMORY})
    endif()
    if(T_SMP)
        list(APPEND extra --smp ${T_SMP})
    endif()
    if(T_CPU)
        list(APPEND extra --cpu ${T_CPU})
    endif()
    if(T_RTC)
        list(APPEND extra --rtc ${T_RTC})
    endif()
    if(T_INITRD)
        list(APPEND extra --initrd ${T_INITRD})
    endif()
    if(T_MACHINE)
        list(APPEND extra --machine ${T_MACHINE})
    endif()
    foreach(q IN LISTS T_QEMU)
        list(APPEND extra "--qemu-arg=${q}")
    endforeach()
    list(APPEND extra ${T_RUNNER_ARGS})
    foreach(e IN LISTS T_EXPECT)
        list(APPEND extra --expect-output ${e})
    endforeach()
    foreach(r IN LISTS T_REJECT)
        list(APPEND extra --reject-output ${r})
    endforeach()
    add_test(NAME ${name}
        COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout ${T_TIMEOUT}
                --append "${T_APPEND}" ${extra})
    math(EXPR ctest_timeout "${T_TIMEOUT} + 30")
    set_tests_properties(${name} PROPERTIES LABELS kernel TIMEOUT ${ctest_timeout})
endfunction()

# Every suite, with an extra unknown option that must reach the first
# program's environment.
# The suites that drive the PIT's and the CMOS clock's own interrupts need
# the HPET left out of legacy routing, which silences both, and the
# periodic tick they were written against, on the PIT: not on the local
# APIC timer.
set(TOVIX_PIT_MACHINE "hpet=disable highres=off nohz=off noapictimer")
# Those that reach the PIT's and the CMOS clock's lines through the 8259
# itself also keep the legacy IRQs off the I/O APIC; "ktest=all" leaves
# them to their own boots.
# The CMOS clock's driver would hold IRQ 8 there: those boots keep it out.
set(TOVIX_8259_MACHINE "${TOVIX_PIT_MACHINE} noapic initcall_blacklist=add_rtc_cmos,cmos_init")
set(TOVIX_8259_SUITES "-vectors_e2e,-cokernel_e2e")
# Those that need a device or a boot option of their own (the edu device,
# "irqpoll") run in their own boots too.
set(TOVIX_OWN_BOOT_SUITES "-ioapic_edu,-ioapic_irqpoll,-handover,-handover_secondary,-handover_hotplug,-handover_edu,-handover_edge,-pci,-pci_none,-pci_remove")
# The S3 suite needs a runner that wakes the guest (cmake/pm_pmx86_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-acpi_sleep,-acpi_sleep_core")
# Hibernation control replaces the firmware's hook table (cmake/pm_pmhib_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-hibernate")
# The hypervisor console suite needs "console=hvc0" (cmake/vt_vtparse_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-hvc")
# The PCI driver suites need their own devices (cmake/pci_pcidev_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-pci_driver,-pci_pm,-pci_reset,-pci_sleep")
string(APPEND TOVIX_OWN_BOOT_SUITES ",-pcie_port,-pcie_aspm,-pcie_aer,-pcie_reset")
string(APPEND TOVIX_OWN_BOOT_SUITES ",-pci_irq")
# I/O cookies want an edu and a pci-serial (cmake/iomap_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-iomap")
# The hibernation image wants high memory (cmake/pm_pmsnap_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-snapshot")
string(APPEND TOVIX_OWN_BOOT_SUITES ",-dpm,-irq_pm")
# The firmware's option ROMs want a network card (cmake/pci_pcisysfs_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-pci_biosrom")
# Autorepeat waits on guest time under instruction counting (cmake/vt_input_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-input_repeat")
# The PCI BIOS suite wants "pci=bios" (cmake/pci_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-pci_bios")
# Remove, rescan and slots want the bridge and devices of their own boots
# (cmake/pci_pcires_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-pci_rescan,-pci_slot")
# So do SR-IOV and hot plug (cmake/pci_pcihp_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-pci_sriov,-pci_hotplug,-pci_hotplug_core,-pci_hotplug_bridge")
# APEI needs its generated tables and the error record store device
# (cmake/apei_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-apei_ghes,-apei_ghes_nmi,-apei_erst_write,-apei_erst_read")
# The persistent store's suites register a backend of their own: boots of their
# own (cmake/pstore_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-pstore,-pstore_update,-pstore_backend_choice")
# PCI on ACPI wants its edu devices behind the root and a bridge
# (cmake/acpi_pci_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-acpi_pci")
string(APPEND TOVIX_OWN_BOOT_SUITES ",-acpi_pci_noprt")
# ACPI PCI hot plug asks QEMU for cards (cmake/acpiphp_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-acpiphp")
# The embedded controller suite needs its SSDT (cmake/acpi_ec_tests.cmake);
# the PnP BIOS suite its own options (cmake/pnpbios_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-acpi_ec,-pnpbios")
# The disk suite needs its disk images and the test block driver's disks.
string(APPEND TOVIX_OWN_BOOT_SUITES ",-disk")
# The VGA text console drives the adapter itself; its absence needs a machine without one.
string(APPEND TOVIX_OWN_BOOT_SUITES ",-vgacon,-vgacon_none,-vgacon_options")
# The multiqueue suite takes CPUs down and holds requests on chosen CPUs:
# it runs in boots of its own at 1, 2 and 4 CPUs (cmake/mq_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-mq")
# Dynamic debug checks its own boot options (cmake/dynamic_debug_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-dynamic_debug")
string(APPEND TOVIX_OWN_BOOT_SUITES ",-mq_tbd")
# System sleep freezes every task and takes CPUs down (cmake/pm_pmcore_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-freeze,-pm_core")
# The mapping suite wants high memory to bounce from (1536M,
# cmake/blk_map_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-blk_map")
# The frame buffers' suites share one boot with a graphics mode and the
# test frame buffer (cmake/fb_boot_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-fb_*")
# GPU switching wants two display adapters (cmake/fb_vgaarb_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-vgaswitch,-vgaarb_cards")
# The clocks' and device classes' suites that want a machine of their own
# are named dev_* and booted by their areas (cmake/dev_*_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-dev_*")
# The CPU features' suites that want a machine of their own are named
# xcpu_* and booted by their areas (cmake/cpu_*_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-xcpu_*")
# The platform-bus frameworks' suites share one boot with their test
# modules and firmware tables (cmake/plat_boot_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-plat_*")
# The software PCI bus's suites share one boot (cmake/swb_boot_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-swb_*")
# kexec, EFI and the boot and interrupt leftovers: the suites that want a
# machine of their own are named xk_* and booted by their areas
# (cmake/x97_*_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-xk_*")
# Bios, direct I/O and buffers on tbfs want disks of the test block driver
# (cmake/bio_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-bio,-dio,-tbfs_buffer")
# The quota cache on tbfs, likewise (cmake/quota_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-quota")
# Watches and trees read their records off the audit queue
# (cmake/audit_fs_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-audit_fs")
# Flush sequencing and the request path on the test block driver, at
# several CPUs (cmake/tbdcore_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-flush,-rq")
# The test block driver's own operations make disks of their own; the
# physical-range suite needs the range set aside (cmake/tbdscsi_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-integrity,-tbd_ops,-tbd_phys")
# The huge-page suite needs the pool its own boot fills (cmake/hugetlb_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-hugetlb")
# Swap areas want disks of the test block driver (cmake/swap_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-swap")
# The hibernation image wants bio-mode disks; the ivshmem disk its device
# (cmake/pm_pmswap_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-swsusp,-swsusp_pair,-tbd_ivshmem")
# Delay accounting and task statistics make slow disks and check one
# boot option (cmake/taskstats_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-delayacct,-taskstats")
# Loading crypto templates on demand wants its module archive
# (cmake/crypto_demand_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-crypto_demand")
# So does loading a character set on demand (cmake/fhandle_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-nls")
# The SETovix suites want the module chosen and a policy: the
# kernel.setovix boots (cmake/setovix_avcfs_tests.cmake).
foreach(s IN LISTS TOVIX_SETOVIX_SUITES)
    string(APPEND TOVIX_OWN_BOOT_SUITES ",-${s}")
endforeach()
# So do the Sumivo suites: the kernel.sumivo boots
# (cmake/sumivo_sucore_tests.cmake).
foreach(s IN LISTS TOVIX_SUMIVO_SUITES)
    string(APPEND TOVIX_OWN_BOOT_SUITES ",-${s}")
endforeach()
# So do the Ostrand suites: the kernel.ostrand boots and the boots of
# their own (cmake/ostrand_core_tests.cmake).
foreach(s IN LISTS TOVIX_OSTRAND_SUITES TOVIX_OSTRAND_OWN_BOOT_SUITES)
    string(APPEND TOVIX_OWN_BOOT_SUITES ",-${s}")
endforeach()
# The profiler's hit table exists only with "profile=": its suite has the
# boot that gives it (cmake/trace_trelprof_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-profile_hits")
# The trace ring buffer's suite ends by switching tracing off for good,
# which no later suite of the same boot could live with: it has its own
# (cmake/trace_tring_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-ring_buffer")
# Run-time PM counts its autosuspend timers in jiffies of an instruction-
# counted guest (cmake/pm_pmrpm_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-rpm,-pm_qos")
# The mouse and keyboard suites wait for the runner to move QEMU's mouse
# and type on its keyboard, or type into it themselves, which would reach
# the consoles of other suites (cmake/vt_serio_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-serio_mouse,-atkbd_keys,-atkbd")
# The one-CPU whole-suite boots count guest time by instructions (16 ns
# each, idle time skipped): their tick, clock-source watchdog and RCU
# forcing then keep their rates however busy the host is, so they run
# beside the other tests.  The co-kernel's PIT takeover is left to a boot
# of its own on the real-time clock: counted time fires its one-shot
# strobes in pairs (see kernel.oflux.cokernel-pit).
set(TOVIX_ALL_COUNTED --icount 4 --icount-sleep-off)
tovix_boot_test(kernel.all APPEND "${TOVIX_TEST_CONSOLE} ${TOVIX_PIT_MACHINE} ktest=all,${TOVIX_8259_SUITES},${TOVIX_OWN_BOOT_SUITES},-cokernel_timer foo=bar"
    TIMEOUT ${TOVIX_QEMU_LIMIT_ALL} RUNNER_ARGS ${TOVIX_ALL_COUNTED})

# The processor with the other vendor's paths.
tovix_boot_test(kernel.all.cpu-max CPU max
    APPEND "${TOVIX_TEST_CONSOLE} ${TOVIX_PIT_MACHINE} ktest=all,${TOVIX_8259_SUITES},${TOVIX_OWN_BOOT_SUITES},-cokernel_timer"
    TIMEOUT ${TOVIX_QEMU_LIMIT_ALL} RUNNER_ARGS ${TOVIX_ALL_COUNTED})

# The co-kernel's timer suite on the PIT machine of the whole-suite boots:
# timing against the host's clock, so alone.
tovix_boot_test(kernel.oflux.cokernel-pit
    APPEND "${TOVIX_TEST_CONSOLE} ${TOVIX_PIT_MACHINE} ktest=cokernel_timer")

# A loader that sets `sentinel` gets its stale fields cleared.
tovix_boot_test(kernel.boot.sentinel APPEND "${TOVIX_TEST_CONSOLE} ktest.sentinel ktest=boot")

# The longest command line arrives whole; a longer one is cut, never overrun.
set(filler "")
foreach(i RANGE 1 2200)
    string(APPEND filler "x")
endforeach()
set(head "${TOVIX_TEST_CONSOLE} ktest=boot ktest.expect_len=2047 ktest.fill=")
string(LENGTH "${head}" head_len)
math(EXPR fill_2047 "2047 - ${head_len}")
string(SUBSTRING "${filler}" 0 ${fill_2047} fill_a)
tovix_boot_test(kernel.boot.cmdline-2047 APPEND "${head}${fill_a}")
tovix_boot_test(kernel.boot.cmdline-cut APPEND "${head}${filler}")

# A fault before the trap table exists is reported and stops the machine;
# the runner must call that a failure and not wait for its time limit.
tovix_boot_test(kernel.boot.early-fault EXPECT_FAILURE
    APPEND "ktest.early_fault ktest=all"
    EXPECT "BUG: Int 14: CR2 a0000000")

# The kernel log and its consoles.  "console=" names two test consoles:
# both are taken, the last named becomes the console device.
tovix_boot_test(kernel.printk.consoles
    APPEND "${TOVIX_TEST_CONSOLE} console=ktesta0 console=ktestb1 ktest=printk_consoles")
# A boot console gives way to the first real console device, unless kept.
tovix_boot_test(kernel.printk.bootcon
    APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 ktest=printk_bootcon"
    EXPECT "bootconsole \\[earlyser0\\] disabled")
tovix_boot_test(kernel.printk.keep-bootcon
    APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 keep_bootcon ktest=printk_bootcon"
    EXPECT "debug: skip boot console de-registration")
# A larger log comes from boot memory during the architecture set-up; what
# was logged before is still there.
tovix_boot_test(kernel.printk.log-buf-len
    APPEND "${TOVIX_TEST_CONSOLE} log_buf_len=1M ktest=printk"
    EXPECT "log_buf_len: 1048576\n" "early log buf free: [0-9]+\\([0-9]+%\\)\n")
# What the level options let through to the consoles.
tovix_boot_test(kernel.printk.levels-quiet
    APPEND "${TOVIX_TEST_CONSOLE} quiet printk.time=0 ktest=printk_levels")
tovix_boot_test(kernel.printk.levels-loglevel
    APPEND "${TOVIX_TEST_CONSOLE} loglevel=2 ktest=printk_levels")
tovix_boot_test(kernel.printk.levels-ignore
    APPEND "${TOVIX_TEST_CONSOLE} loglevel=1 ignore_loglevel ktest=printk_levels"
    EXPECT "debug: ignoring loglevel setting")
tovix_boot_test(kernel.printk.levels-debug
    APPEND "${TOVIX_TEST_CONSOLE} debug printk.time=1 ktest=printk_levels")
# Without time stamps the lines printed once the option is parsed start
# with their text.
tovix_boot_test(kernel.printk.no-time
    APPEND "${TOVIX_TEST_CONSOLE} printk.time=0 ktest=printk"
    EXPECT "^Interrupt pipeline \\(release" "^ktest: 8 passed, 0 failed")
# Fault reports and the log's consoles.
# A fault while printk formats an argument, and one inside a console
# driver's write: either way the report must reach the serial console.
tovix_boot_test(kernel.printk.fault-in-format EXPECT_FAILURE
    APPEND "${TOVIX_TEST_CONSOLE} ktest.printk_fault ktest=printk_oops"
    EXPECT "BUG: unable to handle kernel paging request at a0000000" "Call Trace:(.|\\n)* vsnprintf\\+")
tovix_boot_test(kernel.printk.fault-in-console EXPECT_FAILURE
    APPEND "${TOVIX_TEST_CONSOLE} ktest.console_fault ktest=printk_oops"
    EXPECT "BUG: unable to handle kernel paging request at a0000000" "Call Trace:(.|\\n)*faulting_write\\+")

# Boot options and start-up order.
# The root-mount and calibration options are taken at start-up: the first
# program sees none of them.
tovix_boot_test(kernel.boot.root-options
    APPEND "${TOVIX_TEST_CONSOLE} root=/dev/sda1 rootwait rootdelay=5 rootfstype=ext4,ext2 rootflags=data=journal ro rw lpj=4000000 ktest.root_boot ktest=bootopts")
# Interrupts found enabled at the two checks of start-up are warnings, with
# the stack dump; the first check stalls the root stage again.
tovix_boot_test(kernel.boot.irqs-on-very-early
    APPEND "${TOVIX_TEST_CONSOLE} ktest.unstall_before=9 ktest=boot"
    EXPECT "WARNING: CPU: 0 PID: 0 at [^ ]*init/main\\.cpp:[0-9]+ start_kernel[.a-z]*\\+0x[0-9a-f]+/0x[0-9a-f]+\\(\\)\n(\\[[ .0-9]+\\] )?Interrupts were enabled \\*very\\* early, fixing it\n(.*\n)*.*Call Trace:\n(.*\n)*.*end trace")
tovix_boot_test(kernel.boot.irqs-on-early
    APPEND "${TOVIX_TEST_CONSOLE} ktest.unstall_before=13 ktest=boot"
    EXPECT "WARNING: CPU: 0 PID: 0 at [^ ]*init/main\\.cpp:[0-9]+ start_kernel[.a-z]*\\+0x[0-9a-f]+/0x[0-9a-f]+\\(\\)\n(\\[[ .0-9]+\\] )?Interrupts were enabled early\n(.*\n)*.*Call Trace:\n(.*\n)*.*end trace")

# The built image's layout, as a loader sees it.
add_test(NAME kernel.image.layout
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/check-elf.py $<TARGET_FILE:vmtovix>)
add_test(NAME kernel.image.layout-test
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/check-elf.py $<TARGET_FILE:vmtovix-test>)
set_tests_properties(kernel.image.layout kernel.image.layout-test PROPERTIES LABELS kernel)

# The plain image boots to the end of what exists, printing through the
# early console the start-up steps in order: the whole boot log, line by
# line, is the one kept in tests/kernel/boot/startup_order.txt.
add_test(NAME kernel.image.boots
    COMMAND ${TOVIX_RUNNER} --kernel $<TARGET_FILE:vmtovix> --timeout ${TOVIX_QEMU_LIMIT} --expect-failure
            --append "${TOVIX_PLAIN_CONSOLE}"
            --expect-log ${CMAKE_SOURCE_DIR}/tests/kernel/boot/startup_order.txt
            --expect-stamps-from "Calibrating delay")
set_tests_properties(kernel.image.boots PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})

# The plain image's kernel threads: PID 1 runs the early initcalls that
# start ksoftirqd/0 and migration/0 through kthreadd (a failure there
# stops the boot), and still ends in the no-working-init panic.
add_test(NAME kernel.image.boots-kthreads
    COMMAND ${TOVIX_RUNNER} --kernel $<TARGET_FILE:vmtovix> --timeout ${TOVIX_QEMU_LIMIT} --expect-failure
            --append "${TOVIX_TEST_CONSOLE} initcall_debug loglevel=8"
            --expect-output "calling  spawn_ksoftirqd\\+0x0/0x[0-9a-f]+ @ 1\n"
            --expect-output "initcall spawn_ksoftirqd\\+0x0/0x[0-9a-f]+ returned 0 "
            --expect-output "initcall .*::cpu_stop_init\\+0x0/0x[0-9a-f]+ returned 0 "
            --expect-output "Kernel panic - not syncing: No working init found\\.")
set_tests_properties(kernel.image.boots-kthreads PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})

# A deliberate panic: the test build's panic notifier ("ktest.panic_exit")
# ends QEMU with status 37, so the runner tells it from a hang or a failure.
add_test(NAME kernel.panic.deliberate
    COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout ${TOVIX_QEMU_LIMIT} --expect-status 37
            --append "${TOVIX_TEST_CONSOLE} ktest.panic_exit ktest.panic ktest=panic"
            --expect-output "^\\[[ .0-9]+\\] Kernel panic - not syncing: ktest: deliberate panic 37$"
            --expect-output "Call Trace:\\n(.*\\n)*.* \\[<[0-9a-f]{8}>\\] panic\\+0x")
set_tests_properties(kernel.panic.deliberate PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})

# More environment options than the first program may get stop start-up.
set(envs "")
foreach(i RANGE 1 40)
    string(APPEND envs " e${i}=1")
endforeach()
add_test(NAME kernel.panic.too-many-envs
    COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout ${TOVIX_QEMU_LIMIT} --expect-status 37
            --append "${TOVIX_TEST_CONSOLE} ktest.panic_exit${envs}"
            --expect-output "Kernel panic - not syncing: Too many boot env vars at `e[0-9]+=1'$")
set_tests_properties(kernel.panic.too-many-envs PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})

# Oops reports printed for real (they taint the kernel: a boot of their own),
# and the largest code dump.
tovix_boot_test(kernel.panic.oops APPEND "${TOVIX_TEST_CONSOLE} ktest.oops ktest=panic")
tovix_boot_test(kernel.panic.code-bytes APPEND "${TOVIX_TEST_CONSOLE} code_bytes=100000 ktest=panic")

# A failing assertion executes the trap instruction: the invalid-opcode
# handler's oops names the source line and the trap.
tovix_boot_test(kernel.warn.bug-trap EXPECT_FAILURE
    APPEND "${TOVIX_TEST_CONSOLE} ktest.bug ktest=warn"
    EXPECT "kernel BUG at [^\\n]*warn_ktest\\.cpp:[0-9]+!\n(\\[[ .0-9]+\\] )?invalid opcode: 0000 \\[#1\\] PREEMPT SMP")

# ---- Traps.  Kernel faults without a fixup end in an oops that carries
# the trap (it taints the kernel: a boot of its own).
tovix_boot_test(kernel.traps.oops APPEND "${TOVIX_TEST_CONSOLE} ktest.trap_oops ktest=traps"
    EXPECT "invalid opcode: 0000 \\[#1\\] PREEMPT SMP" "general protection fault: 1234 \\[#2\\] PREEMPT SMP")
# A kernel stack that is gone: the double-fault task reports the faulting
# context from its TSS, and stops.
tovix_boot_test(kernel.traps.double-fault EXPECT_FAILURE
    APPEND "${TOVIX_TEST_CONSOLE} ktest.double_fault ktest=traps"
    EXPECT "PANIC: double fault, gdt at [0-9a-f]{8} \\[255 bytes\\]\n.*double fault, tss at [0-9a-f]{8}\n.*eip = [0-9a-f]{8}, esp = a000[0-9a-f]{4}\n.*eax = [0-9a-f]{8}, ebx = [0-9a-f]{8}, ecx = [0-9a-f]{8}, edx = [0-9a-f]{8}\n.*esi = [0-9a-f]{8}, edi = [0-9a-f]{8}")

# ---- Memory bring-up, stream B: x86 paging, CPU identification, highmem, TLB
# Capability bits forced off by the options, and a bit number past the last
# word refused.
tovix_boot_test(kernel.cpu.forced-off
    APPEND "${TOVIX_TEST_CONSOLE} clearcpuid=148 clearcpuid=320 noxsave nordrand ktest=cpuid"
    EXPECT "Malformed early option 'clearcpuid'")
# The page-fault handler's oops for a kernel address without a fixup
# (it taints the kernel: a boot of its own).
tovix_boot_test(kernel.mm.pgfault-oops APPEND "${TOVIX_TEST_CONSOLE} ktest.oops ktest=pgtable")
# "reservetop=" moves the fixmap, the boot-time ioremap windows with it;
# "vmalloc=" sets the room kept for vmalloc.
tovix_boot_test(kernel.mm.reservetop-vmalloc
    APPEND "${TOVIX_TEST_CONSOLE} reservetop=15M vmalloc=256M ktest=pgtable"
    EXPECT "Reserving virtual address space above 0xff100000 \\(rounded to 0xff000000\\)")
# The direct mapping, the layout and the write-protect test at each size
# (whose fault is the boot's first trap: the not-built report of the
# pipeline's trap prologue may split its line until the prologue exists):
# low memory ends where the layout leaves the vmalloc area its room.
foreach(case "64M;0xc3fe0000;  63;0xc47e0000;0xff7fe000;944" "1536M;0xf77fe000; 887;0xf7ffe000;0xff7fe000;120"
             "3G;0xf77fe000; 887;0xf7ffe000;0xff7fe000;120")
    list(GET case 0 mem)
    list(GET case 1 lowmem_end)
    list(GET case 2 lowmem_mb)
    list(GET case 3 vmalloc_start)
    list(GET case 4 vmalloc_end)
    list(GET case 5 vmalloc_mb)
    tovix_boot_test(kernel.mm.paging-${mem} MEMORY ${mem}
        APPEND "${TOVIX_TEST_CONSOLE} ktest=pgtable,tlb,highmem,cpuid"
        EXPECT "init_memory_mapping: \\[mem 0x00000000-0x000fffff\\]"
               "vmalloc : ${vmalloc_start} - ${vmalloc_end}   \\( ?${vmalloc_mb} MB\\)\n.*lowmem  : 0xc0000000 - ${lowmem_end}   \\(${lowmem_mb} MB\\)"
               "Checking if this processor honours the WP bit even in supervisor mode...(\n.*not built: __oflux_trap_prologue[^\n]*\n[^\n]*)?Ok.")
endforeach()
# A processor without 2 MiB pages: every low page through a page table,
# most of the tables taken from memory mapped by an earlier step.
add_test(NAME kernel.mm.paging-no-pse
    COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --memory 3G --timeout ${TOVIX_QEMU_LIMIT}
            --cpu "SandyBridge,-x2apic,-tsc-deadline,-syscall,-lm,-pse,-pse36"
            --append "${TOVIX_TEST_CONSOLE} ktest=pgtable,tlb,highmem")
set_tests_properties(kernel.mm.paging-no-pse PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})
# "noexec=off": no kernel entry gets NX.
tovix_boot_test(kernel.mm.noexec-off
    APPEND "${TOVIX_TEST_CONSOLE} noexec=off ktest=pgtable"
    EXPECT "NX \\(Execute Disable\\) protection: disabled by kernel command line option")
# ---- Memory bring-up: the BIOS memory map, the boot memory map, setup_arch.
# The firmware's map at each size; the map and the boot memory map the
# tests then find (suites e820 and memblock).
foreach(mem 64M 256M 1536M 3G)
    tovix_boot_test(kernel.mm.map-${mem} MEMORY ${mem}
        APPEND "${TOVIX_TEST_CONSOLE} ktest=e820,memblock"
        EXPECT "e820: BIOS-provided physical RAM map:\n(.*BIOS-e820: .*\n)+")
endforeach()
# "mem=" and "memmap=" in their forms; "$" reaches the kernel as it is.
tovix_boot_test(kernel.mm.mem-option
    APPEND "${TOVIX_TEST_CONSOLE} mem=200M ktest=e820,memblock"
    EXPECT "e820: user-defined physical RAM map:" "user: \\[mem 0x0000000000100000-0x000000000c7fffff\\] usable")
tovix_boot_test(kernel.mm.memmap-exactmap
    APPEND "${TOVIX_TEST_CONSOLE} memmap=exactmap memmap=640K@0 memmap=255M@1M ktest=e820,memblock"
    EXPECT "e820: user-defined physical RAM map:\n.*user: \\[mem 0x0000000000000000-0x000000000009ffff\\] usable\n.*user: \\[mem 0x0000000000100000-0x000000000fffffff\\] usable\n")
# A user map of one entry is a map, not a reason to stop.
tovix_boot_test(kernel.mm.memmap-one-entry
    APPEND "${TOVIX_TEST_CONSOLE} memmap=exactmap,255M@1M ktest=e820,memblock"
    EXPECT "e820: user-defined physical RAM map:\n.*user: \\[mem 0x0000000000100000-0x000000000fffffff\\] usable\n")
tovix_boot_test(kernel.mm.memmap-reserved
    APPEND "${TOVIX_TEST_CONSOLE} memmap=16M$64M ktest=e820,memblock"
    EXPECT "user: \\[mem 0x0000000004000000-0x0000000004ffffff\\] reserved")
# Bad input boots with the messages: garbage, overlaps, more than there is.
tovix_boot_test(kernel.mm.mem-garbage
    APPEND "${TOVIX_TEST_CONSOLE} mem=foo memmap=zz ktest=e820,memblock"
    EXPECT "Malformed early option 'mem'" "e820: user-defined physical RAM map:")
tovix_boot_test(kernel.mm.memmap-overlap
    APPEND "${TOVIX_TEST_CONSOLE} mem=8G memmap=8M$32M memmap=4M#34M ktest=e820,memblock"
    EXPECT "user: \\[mem 0x0000000002000000-0x00000000021fffff\\] reserved\n.*user: \\[mem 0x0000000002200000-0x00000000025fffff\\] ACPI data\n.*user: \\[mem 0x0000000002600000-0x00000000027fffff\\] reserved\n")
# The boot memory map's own options.
tovix_boot_test(kernel.mm.memblock-debug
    APPEND "${TOVIX_TEST_CONSOLE} memblock=debug reservelow=128K ktest=memblock"
    EXPECT "MEMBLOCK configuration:\n.* memory size = 0x[0-9a-f]+ reserved size = 0x[0-9a-f]+\n.* memory.cnt  = 0x")
# A RAM disk the loader placed: reserved, reachable, intact.  Its size is
# not a whole number of pages.
string(REPEAT "0123456789abcdef" 20000 ramdisk_body)
file(WRITE ${CMAKE_BINARY_DIR}/ktest-ramdisk.bin "TOVIX-RAMDISK-${ramdisk_body}123-KSIDMAR-XIVOT")
# It is no archive: unpacking it fails, and "retain_initrd" keeps it.
tovix_boot_test(kernel.mm.initrd INITRD ${CMAKE_BINARY_DIR}/ktest-ramdisk.bin
    APPEND "${TOVIX_TEST_CONSOLE} ktest.initrd retain_initrd ktest=memblock"
    EXPECT "RAMDISK: \\[mem 0x[0-9a-f]{8}-0x[0-9a-f]{8}\\]"
           "Initramfs unpacking failed: junk in compressed archive\n")
# "initcall_blacklist=" entries are boot allocations.
tovix_boot_test(kernel.mm.initcall-blacklist
    APPEND "${TOVIX_TEST_CONSOLE} initcall_blacklist=foo_init,bar_init debug ktest=memblock"
    EXPECT "blacklisting initcall foo_init\n" "blacklisting initcall bar_init\n")

# ---- Memory stream C: the page allocator.  At each size: the zone report,
# the zone list and the summary line, and the allocator's suites on the
# zones that start-up laid out (HighMem in use from 1536M on).
foreach(mem 64M 256M 1536M 3G)
    tovix_boot_test(kernel.mm.pgalloc-${mem} MEMORY ${mem}
        APPEND "${TOVIX_TEST_CONSOLE} ktest=zones,buddy,pcp,pgalloc"
        EXPECT "Zone ranges:\n.*  DMA      .mem 0x00001000-0x00ffffff.\n.*  Normal   .mem 0x01000000-0x"
               "Built 1 zonelists in Zone order, mobility grouping on\\.  Total pages: [0-9]+"
               "Memory: [0-9]+K/[0-9]+K available .[0-9]+K kernel code, [0-9]+K rwdata, [0-9]+K rodata, [0-9]+K init, [0-9]+K bss, [0-9]+K reserved, [0-9]+K highmem.\n")
endforeach()
# Real per-CPU page sets on every possible CPU.
tovix_boot_test(kernel.mm.pgalloc-smp4 SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} possible_cpus=4 ktest=pcp,buddy,pgalloc"
    EXPECT "smpboot: Allowing 4 CPUs, 0 hotplug CPUs")
# A Movable zone carved out of high memory, by size of kernel memory or of
# movable memory.
tovix_boot_test(kernel.mm.kernelcore MEMORY 1536M
    APPEND "${TOVIX_TEST_CONSOLE} kernelcore=512M ktest=zones,buddy,pcp,pgalloc"
    EXPECT "Movable zone start for each node\n.*  Node 0: 0x37800000\n")
tovix_boot_test(kernel.mm.movablecore MEMORY 1536M
    APPEND "${TOVIX_TEST_CONSOLE} movablecore=256M ktest=zones,buddy,pcp,pgalloc"
    EXPECT "Movable zone start for each node\n.*  Node 0: 0x50000000\n")
# ---- Memory bring-up, stream E: the per-CPU areas and the possible CPUs.
# Four possible CPUs, one online: each has its own area, and the locks and
# the pipeline reach every one through its offset.
tovix_boot_test(kernel.mm.percpu-smp4 SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} possible_cpus=4 maxcpus=1 ktest=percpu,locking,oflux"
    EXPECT "smpboot: Allowing 4 CPUs, 0 hotplug CPUs"
           "PERCPU: Embedded [0-9]+ pages/cpu @[0-9a-f]+ s[0-9]+ r0 d[0-9]+ u[0-9]+")
# More possible CPUs than there is room for: eight, with the message.
tovix_boot_test(kernel.mm.possible-cpus-9
    APPEND "${TOVIX_TEST_CONSOLE} possible_cpus=9 ktest=percpu,locking"
    EXPECT "smpboot: 9 Processors exceeds NR_CPUS limit of 8" "smpboot: Allowing 8 CPUs, 7 hotplug CPUs")
# The first chunk page by page in the vmalloc area, and its layout report.
tovix_boot_test(kernel.mm.percpu-page SMP 2
    APPEND "${TOVIX_TEST_CONSOLE} percpu_alloc=page possible_cpus=2 debug ktest=percpu,locking"
    EXPECT "PERCPU: [0-9]+ 4K pages/cpu @[0-9a-f]+ s[0-9]+ r0 d[0-9]+\n"
           "pcpu-alloc: s[0-9]+ r0 d[0-9]+ u[0-9]+ alloc=[0-9]+\\*4096\n.*pcpu-alloc: \\[0\\] 0 \\[0\\] 1 \n")
# An allocator name nobody knows: the warning, then the default.
tovix_boot_test(kernel.mm.percpu-alloc-unknown
    APPEND "${TOVIX_TEST_CONSOLE} percpu_alloc=bogus ktest=percpu"
    EXPECT "PERCPU: unknown allocator bogus specified" "PERCPU: Embedded ")
# Start-up memory freed, the linked per-CPU section with it: every access
# still reaches the live copies, and the linked one is poison.
tovix_boot_test(kernel.mm.percpu-rebase SMP 2
    APPEND "${TOVIX_TEST_CONSOLE} possible_cpus=2 ktest.percpu_rebase ktest=percpu_rebase,percpu")
# vmalloc and vmap at the memory sizes that change the vmalloc area, with
# high memory in use at 1536M; the failure reports are checked here.
foreach(mem 64M 1536M)
    tovix_boot_test(kernel.mm.vmalloc-${mem} MEMORY ${mem} SMP 2
        APPEND "${TOVIX_TEST_CONSOLE} possible_cpus=2 maxcpus=1 ktest.vmalloc_reports ktest=vmalloc,vmap,percpu")
endforeach()
# A plain write into a vmalloc area's guard page faults.
tovix_boot_test(kernel.mm.vmalloc-guard EXPECT_FAILURE
    APPEND "${TOVIX_TEST_CONSOLE} ktest.vmalloc_guard_touch ktest=vmalloc"
    EXPECT "ktest: touching the guard page at ([0-9a-f]+)\n.*BUG: unable to handle kernel paging request at \\1")
# ---- Memory bring-up, stream D: slab caches, kmalloc, memory pools.
# The small machine, high memory in use, and beyond the direct mapping:
# the classes, the pools and the page count that comes back (high pages
# kmapped in the leak test, and freed with their slots released but not
# flushed: the highmem suite after it meets such pages).
foreach(mem 64M 1536M 3G)
    tovix_boot_test(kernel.mm.slab-${mem} MEMORY ${mem}
        APPEND "${TOVIX_TEST_CONSOLE} ktest=slab,kmalloc,mempool,mmleak,mmutil,highmem")
endforeach()
# Several possible CPUs: the caches get shared stacks and the notifier a
# CPU to prepare.
tovix_boot_test(kernel.mm.slab-smp4 SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} possible_cpus=4 ktest=slab,kmalloc,mempool,mmleak")
# "slab_max_order=" holds the order search down even on a large machine;
# out-of-range values are clamped.
tovix_boot_test(kernel.mm.slab-max-order
    APPEND "${TOVIX_TEST_CONSOLE} slab_max_order=0 ktest=slab,kmalloc")
tovix_boot_test(kernel.mm.slab-max-order-clamped
    APPEND "${TOVIX_TEST_CONSOLE} slab_max_order=99 ktest=slab")
# ---- Interrupts on: the x86 pipeline layer and the vector space.  Four
# possible CPUs: the system vectors reach every CPU's table, the legacy
# ones only the boot CPU's.
tovix_boot_test(kernel.irq.vectors-smp4 SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} possible_cpus=4 maxcpus=1 ktest=vectors,oflux_x86,oflux")
# Real interrupts through the stubs, the pipeline and do_IRQ to their
# handlers: PIT ticks (held back by the stalled root stage), the CMOS
# clock through the slave 8259, a spurious IRQ 15, an unassigned vector;
# and preemption on the way out of a replayed interrupt.
tovix_boot_test(kernel.irq.vectors-e2e
    APPEND "${TOVIX_TEST_CONSOLE} ${TOVIX_8259_MACHINE} ktest=vectors_e2e")
# The same with four CPUs: the 8259's lines reach CPU 0 alone while the
# others run and take their own vectors.
tovix_boot_test(kernel.irq.vectors-e2e-smp4 SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} ${TOVIX_8259_MACHINE} ktest=vectors_e2e"
    EXPECT "x86: Booted up 1 node, 4 CPUs")

# ---- Interrupts on, stream COK: the co-kernel interface.  Registering the
# root domain, the older call with a priority other than -1, registering
# from the head domain, unregistering a domain that is not the head: each
# stops the kernel at its assertion.
foreach(misuse cok_register_root cok_register_priority cok_register_from_head cok_unregister_other)
    tovix_boot_test(kernel.oflux.${misuse} EXPECT_FAILURE
        APPEND "${TOVIX_TEST_CONSOLE} ktest.${misuse} ktest=cokernel"
        EXPECT "ktest: (registering|unregistering) [^\n]*\n(.*\n)*.*(BUG: Int 6: |kernel BUG at [^ ]*cokernel\\.cpp)")
endforeach()
# Four possible CPUs: the head stages, the work buffers and the critical
# section live in per-CPU areas of their own.
tovix_boot_test(kernel.oflux.cokernel-smp4 SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} ${TOVIX_8259_MACHINE} possible_cpus=4 ktest=cokernel,cokernel_e2e,oflux")

# The clock source boot options: the override wins over better counters;
# the old spelling warns and still takes effect.
tovix_boot_test(kernel.time.clocksource-override
    APPEND "${TOVIX_TEST_CONSOLE} clocksource=jiffies ktest=clocksource_override")
tovix_boot_test(kernel.time.clock-deprecated
    APPEND "${TOVIX_TEST_CONSOLE} clock=jiffies ktest=clocksource_override"
    EXPECT "Warning! clock= boot option is deprecated. Use clocksource=xyz")
tovix_boot_test(kernel.time.clock-pmtmr
    APPEND "${TOVIX_TEST_CONSOLE} clock=pmtmr ktest=boot"
    EXPECT "Warning: clock=pmtmr is deprecated. Use clocksource=acpi_pm."
           "Switched to clocksource acpi_pm")
# Time: the initcall levels with their options, and the TSC calibration's
# other outcomes.  Without the periodic tick nothing could measure the
# delay loop, so these boots preset it.  Every level runs in PID 1.
tovix_boot_test(kernel.time.initcall-options
    APPEND "${TOVIX_TEST_CONSOLE} ktest=initcall ktest_initcall_level3=7 initcall_blacklist=ktest_initcall_blacklisted initcall_debug loglevel=8"
    EXPECT "blacklisting initcall ktest_initcall_blacklisted"
           "initcall ktest_initcall_blacklisted blacklisted"
           "calling  ktest_initcall_early\\+0x0/0x[0-9a-f]+ @ 1"
           "initcall ktest_initcall_device\\+0x0/0x[0-9a-f]+ returned -19 after [0-9]+ usecs")
tovix_boot_test(kernel.time.tsc-no-calibration
    APPEND "${TOVIX_TEST_CONSOLE} ktest.tsc_nocal lpj=1000000 ktest=tsc,calibrate"
    EXPECT "tsc: Marking TSC unstable due to could not calculate TSC khz"
           "Calibrating delay loop \\(skipped\\) preset value.. 500.00 BogoMIPS \\(lpj=1000000\\)")
tovix_boot_test(kernel.time.notsc
    APPEND "${TOVIX_TEST_CONSOLE} notsc lpj=1234567 ktest=tsc,calibrate"
    EXPECT "tsc: Kernel compiled with CONFIG_X86_TSC, cannot disable TSC completely"
           "tsc: Detected [0-9]+\\.[0-9]{3} MHz processor"
           "Calibrating delay loop \\(skipped\\) preset value.. 617.28 BogoMIPS \\(lpj=1234567\\)")
# The delay calibration's measuring methods against the TSC on the machine:
# timing, so it runs alone.
tovix_boot_test(kernel.time.calibrate-on-the-machine
    APPEND "${TOVIX_TEST_CONSOLE} ktest.calibrate_on_the_machine ktest=calibrate")
set_tests_properties(kernel.time.calibrate-on-the-machine PROPERTIES RUN_SERIAL TRUE)
# The wall clock starts from the CMOS clock: a boot at a known instant.
tovix_boot_test(kernel.time.wall-clock-from-cmos RTC 2014-05-06T07:08:09
    APPEND "${TOVIX_TEST_CONSOLE} ${TOVIX_PIT_MACHINE} ktest.rtc_2014 ktest=timekeeping")
# The tick and timekeeping against the TSC over 2 s: timing, so alone.
tovix_boot_test(kernel.time.clock-rates
    APPEND "${TOVIX_TEST_CONSOLE} ktest.clock_rates ktest=clock_rates")
set_tests_properties(kernel.time.clock-rates PROPERTIES RUN_SERIAL TRUE)
# The co-kernel's PIT boot and the calibration boots hold the tick, the
# clock-source watchdog and RCU's timed forcing to rates that a host busy
# with other emulators cannot keep: a starved emulator drops timer
# interrupts.  They run alone.
set_tests_properties(kernel.oflux.cokernel-pit kernel.time.notsc kernel.time.clock-pmtmr
    kernel.time.tsc-no-calibration PROPERTIES RUN_SERIAL TRUE)
# The switch to one-shot mode under the counted instruction clock, where
# idle seconds pass in little host time and interrupt counts repeat: the
# default boot runs high resolution and tickless idle on the HPET, or,
# without one, on the PIT in one-shot mode with the PM timer as the
# watchdog's reference; "highres=off" leaves tickless idle in low
# resolution, "nohz=off" keeps the tick in high resolution, both keep the
# periodic tick.
# Their bounds are ticks and idle seconds of guest time: at 16 ns an
# instruction (shift 4) the counted clock is as exact from run to run and
# the boots take a sixth of the host time they take at 1 ns.
set(tick_icount 4)
foreach(mode IN ITEMS "hres|" "hres-no-hpet||-no-hpet" "lowres|highres=off" "nohz-off|nohz=off"
        "periodic|highres=off nohz=off")
    string(REPLACE "|" ";" parts "${mode}")
    list(GET parts 0 name)
    list(LENGTH parts n)
    set(opts "")
    set(qemu "")
    if(n GREATER 1)
        list(GET parts 1 opts)
    endif()
    if(n GREATER 2)
        list(GET parts 2 q)
        set(qemu "--qemu-arg=${q}")
    endif()
    add_test(NAME kernel.time.tick-sched.${name}
        COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout ${TOVIX_QEMU_LIMIT} --icount ${tick_icount} --icount-sleep-off
                ${qemu} --append "${TOVIX_TEST_CONSOLE} ${opts} ktest.icount ktest=tick_sched")
    set_tests_properties(kernel.time.tick-sched.${name} PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})
endforeach()
# With other CPUs to wake the boot CPU inside a tick of its idle entry.
add_test(NAME kernel.time.tick-sched.hres-smp4
    COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout ${TOVIX_QEMU_LIMIT} --icount ${tick_icount} --icount-sleep-off
            --smp 4 --append "${TOVIX_TEST_CONSOLE} ktest.icount ktest=tick_sched")
set_tests_properties(kernel.time.tick-sched.hres-smp4 PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})
# More than one possible CPU and neither HPET nor PM timer: the PIT is no
# clock source, the refined jiffies stay; and the same counter chosen by
# name.
tovix_boot_test(kernel.time.refined-jiffies-smp4 SMP 4 QEMU -no-hpet
    APPEND "${TOVIX_TEST_CONSOLE} ${TOVIX_PIT_MACHINE} pmtmr=0 possible_cpus=4 ktest=clock_rates,timekeeping"
    EXPECT "Switched to clocksource refined-jiffies")
tovix_boot_test(kernel.time.clocksource-refined-jiffies
    APPEND "${TOVIX_TEST_CONSOLE} clocksource=refined-jiffies ktest=clock_rates"
    EXPECT "Switched to clocksource refined-jiffies")
# The plain image on the newest processor model the emulator offers: the
# same start-up to its end, with the time lines and stamps.
add_test(NAME kernel.image.boots-cpu-max
    COMMAND ${TOVIX_RUNNER} --kernel $<TARGET_FILE:vmtovix> --timeout ${TOVIX_QEMU_LIMIT} --expect-failure --cpu max
            --append "${TOVIX_TEST_CONSOLE}"
            --expect-output "tsc: Detected [0-9]+\\.[0-9]{3} MHz processor"
            --expect-output "BogoMIPS \\(lpj=[0-9]+\\)"
            --expect-output "Switched to clocksource hpet"
            --expect-stamps-from "Calibrating delay")
set_tests_properties(kernel.image.boots-cpu-max PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})

# Polling idle: the option's report, and the scheduler suites with it.
tovix_boot_test(kernel.sched.idle-poll
    APPEND "${TOVIX_TEST_CONSOLE} idle=poll ktest=switch,switch_task,sched_core,fair,sched_oflux"
    EXPECT "process: using polling idle threads")

# Policy and affinity changes from kernel code.
tovix_boot_test(kernel.task.setsched APPEND "${TOVIX_TEST_CONSOLE} ktest=setsched")

# PID 1's exit code is the verdict: 0 passes, anything else fails, through
# the test image's panic notifier (not the runner's hang detection).
tovix_boot_test(kernel.init-exit.pass APPEND "${TOVIX_TEST_CONSOLE} ktest.kill_init=0")
add_test(NAME kernel.init-exit.fail
    COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout ${TOVIX_QEMU_LIMIT} --expect-status 35
            --append "${TOVIX_TEST_CONSOLE} ktest.kill_init=1")
set_tests_properties(kernel.init-exit.fail PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})

# The TSC refinement's second pass, a second after the device initcalls,
# makes the counter timekeeping's clock source after the HPET.
tovix_boot_test(kernel.wq.tsc-switch
    APPEND "${TOVIX_TEST_CONSOLE} ktest=deferred_users"
    EXPECT "Switched to clocksource hpet\n(.*\n)*.*Switched to clocksource tsc\n")
# Its watchdog case compares counters over half-second windows: a host
# busy with other emulators starves the reference, so it runs alone.
set_tests_properties(kernel.wq.tsc-switch PROPERTIES RUN_SERIAL TRUE)

# Parallel processing instances; at four CPUs the parallel steps spread
# and one CPU goes down and comes back mid-run.
tovix_boot_test(kernel.padata APPEND "${TOVIX_TEST_CONSOLE} ktest=padata")
tovix_boot_test(kernel.padata.smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=padata")

# Random numbers.  The processor with RDRAND: the random instruction's
# branches of get_random_int, extraction and seeding; "nordrand" turns them
# off on the same processor.  FIPS mode keeps and compares each block.
add_test(NAME kernel.random.cpu-max
    COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --cpu max --timeout ${TOVIX_QEMU_LIMIT}
            --append "${TOVIX_TEST_CONSOLE} ktest.expect_rdrand ktest=random,prandom")
add_test(NAME kernel.random.nordrand
    COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --cpu max --timeout ${TOVIX_QEMU_LIMIT}
            --append "${TOVIX_TEST_CONSOLE} nordrand ktest.expect_no_rdrand ktest=random,prandom")
set_tests_properties(kernel.random.cpu-max kernel.random.nordrand PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})
tovix_boot_test(kernel.random.default-cpu
    APPEND "${TOVIX_TEST_CONSOLE} ktest.expect_no_rdrand ktest=random,prandom")
tovix_boot_test(kernel.random.fips
    APPEND "${TOVIX_TEST_CONSOLE} fips=1 ktest=random_fips,random,prandom"
    EXPECT "fips mode: enabled\n")
# ---- The security framework.  "security=" naming a major module that
# its own option turns off ("ostrand=0"): the module says so and the
# default table goes on serving every hook.
tovix_boot_test(kernel.security.module-disabled
    APPEND "${TOVIX_TEST_CONSOLE} security=ostrand ostrand=0 ktest=sec_framework,setovix_off,sumivo_off,ostrand_off"
    EXPECT "Ostrand: Ostrand disabled by boot time parameter\n")

# ---- Rootfs filled from the built-in archive and a test RAM disk.
include(${CMAKE_CURRENT_LIST_DIR}/initramfs_tests.cmake)

# ---- Terminals: the serial console's boot log (the plain image, which
# ends without a first program).  The command line of `make run`: the early
# console steps aside for ttyS0's console, which prints the rest, the 8250
# driver's report of both UARTs included, and PID 1 opens /dev/console.
add_test(NAME kernel.serial.console
    COMMAND ${TOVIX_RUNNER} --kernel $<TARGET_FILE:vmtovix> --timeout ${TOVIX_QEMU_LIMIT} --expect-failure
            --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200"
            --expect-output "console \\[ttyS0\\] enabled\n(.*\n)*.*bootconsole \\[earlyser0\\] disabled\n"
            --expect-output "Serial: 8250/16550 driver, 4 ports, IRQ sharing enabled\n"
            --expect-output "00:[0-9a-f]+: ttyS0 at I/O 0x3f8 \\(irq = 4, base_baud = 115200\\) is a 16550A\n"
            --expect-output "00:[0-9a-f]+: ttyS1 at I/O 0x2f8 \\(irq = 3, base_baud = 115200\\) is a 16550A\n"
            --expect-output "Kernel panic - not syncing: No working init found\\."
            --reject-output "unable to open an initial console")
# The early console named by "earlycon" replays the log from its first
# message; "console=" naming the same UART hands over to ttyS0, which
# carries on once the early console is gone.
add_test(NAME kernel.serial.earlycon
    COMMAND ${TOVIX_RUNNER} --kernel $<TARGET_FILE:vmtovix> --timeout ${TOVIX_QEMU_LIMIT} --expect-failure
            --append "earlycon=uart8250,io,0x3f8,115200 console=uart8250,io,0x3f8,115200"
            --expect-output "^(\\[[ .0-9]+\\] )?Initializing cgroup subsys cpuset\n(.*\n)*.*Tovix version "
            --expect-output "Early serial console at I/O port 0x3f8 \\(options '115200'\\)\n"
            --expect-output "console \\[ttyS0\\] enabled\n(.*\n)*.*bootconsole \\[uart0\\] disabled\n(.*\n)*.*Serial: 8250/16550 driver, 4 ports, IRQ sharing enabled\n(.*\n)*.*Kernel panic - not syncing: No working init found\\."
            --reject-output "unable to open an initial console")
set_tests_properties(kernel.serial.console kernel.serial.earlycon PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})

# reboot(2)'s restart: PID 1 (the sys test program, told so by its
# argument) asks for it; the board fix-ups look for their devices, the
# keyboard controller pulses the reset line and QEMU, under -no-reboot,
# leaves with status 0 instead of starting again.
add_test(NAME kernel.reboot.restart
    COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout ${TOVIX_QEMU_LIMIT} --expect-status 0
            --initrd ${CMAKE_BINARY_DIR}/user/user_tests.cpio.gz
            --append "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_sys reboot_restart"
            --expect-output "t_sys: restarting\n(.*\n)*.*reboot: Restarting system\n(.*\n)*.*reboot: machine restart\n"
            --reject-output "the restart came back" --reject-output "not built: mach_reboot_fixups")
set_tests_properties(kernel.reboot.restart PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})

# ---- The busybox archive (`make run`'s) on the plain image: a shell
# session typed into ttyS0 (tools/shell-session.py), on the default tmpfs
# root and on ramfs.  The session ends with `reboot -f`, whose reset ends
# QEMU.
set(TOVIX_SESSION ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/shell-session.py)
foreach(root tmpfs ramfs)
    set(session_append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200")
    if(root STREQUAL "ramfs")
        string(APPEND session_append " rootfstype=ramfs")
    endif()
    add_test(NAME real.session.${root}
        COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
                --append "${session_append}")
    set_tests_properties(real.session.${root} PROPERTIES LABELS real TIMEOUT 900)
endforeach()
# The device model seen from busybox: /sys (with QEMU's SMBIOS strings
# set), devtmpfs, mdev and the uevent helper, debugfs, the pty count.
add_test(NAME real.session.devices
    COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
            --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200" --script devices
            --smbios "type=1,manufacturer=Tovix Test,product=T1,serial=S42")
set_tests_properties(real.session.devices PROPERTIES LABELS real TIMEOUT 900)
# System V and POSIX IPC from busybox (which has no ipcs): the
# /proc/sysvipc tables and a mount of the mqueue filesystem.
add_test(NAME real.session.ipc
    COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
            --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200" --script ipc)
set_tests_properties(real.session.ipc PROPERTIES LABELS real TIMEOUT 900)

# One-shot broadcast with test clock event devices, timed in guest time:
# under -icount the deadlines 1 ms and 3 ms away pass the same way each run.
add_test(NAME kernel.time.tick-broadcast
    COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout ${TOVIX_QEMU_LIMIT} --icount 0 --icount-sleep-off
            --append "${TOVIX_TEST_CONSOLE} ${TOVIX_PIT_MACHINE} ktest=tick_broadcast")
set_tests_properties(kernel.time.tick-broadcast PROPERTIES LABELS kernel TIMEOUT 330)
# Four CPUs without local timers: the PIT is the live broadcast device.
add_test(NAME kernel.time.tick-broadcast-smp4
    COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout ${TOVIX_QEMU_LIMIT} --smp 4
            --append "${TOVIX_TEST_CONSOLE} ${TOVIX_PIT_MACHINE} ktest=tick_broadcast")
set_tests_properties(kernel.time.tick-broadcast-smp4 PROPERTIES LABELS kernel TIMEOUT 330)
# The lockup and hung-task detectors in guest time: under -icount with
# sleep off, seconds of sleeping cost no host time and repeat exactly from
# run to run.  Their thresholds are seconds, and seconds of spinning cost
# an instruction count: at 16 ns an instruction (shift 4) a detector's
# twenty seconds are a tenth of the host time they take at 1 ns.
set(lockup_icount 4)
foreach(suite lockup hung_task)
    add_test(NAME kernel.time.${suite}
        COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout ${TOVIX_QEMU_LIMIT} --icount ${lockup_icount} --icount-sleep-off
                --append "${TOVIX_TEST_CONSOLE} ktest.${suite} ktest=${suite}")
    set_tests_properties(kernel.time.${suite} PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})
endforeach()
# The boot options, read back; the default boot is the whole-suite one.
tovix_boot_test(kernel.time.lockup-options-off
    APPEND "${TOVIX_TEST_CONSOLE} nowatchdog softlockup_panic=3 softlockup_all_cpu_backtrace=7 hung_task_panic=1 ktest=lockup_options")
tovix_boot_test(kernel.time.lockup-options-nosoftlockup
    APPEND "${TOVIX_TEST_CONSOLE} nosoftlockup nmi_watchdog=panic ktest=lockup_options")
tovix_boot_test(kernel.time.lockup-options-nmi-0
    APPEND "${TOVIX_TEST_CONSOLE} nmi_watchdog=0 ktest=lockup_options")
# Each detector's panic setting turns its first report into a panic.
foreach(p "lockup;softlockup_panic=1;softlockup: hung tasks"
          "lockup;nmi_watchdog=panic;Watchdog detected hard LOCKUP on cpu 0"
          "hung_task;hung_task_panic=1;hung_task: blocked tasks")
    list(GET p 0 suite)
    list(GET p 1 option)
    list(GET p 2 message)
    string(REGEX REPLACE "[=_]" "-" tag "${option}")
    add_test(NAME kernel.time.${suite}.${tag}
        COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout ${TOVIX_QEMU_LIMIT} --icount ${lockup_icount} --icount-sleep-off
                --expect-failure --expect-output "Kernel panic - not syncing: ${message}"
                --append "${TOVIX_TEST_CONSOLE} ${option} ktest.${suite} ktest=${suite}")
    set_tests_properties(kernel.time.${suite}.${tag} PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})
endforeach()

# Code patching.  One CPU: the lock prefixes become 0x3E; "noreplace-smp"
# keeps them; four possible CPUs with one online still drop them but
# record the ranges, so that SMP bring-up can put them back.
tovix_boot_test(kernel.patch.noreplace-smp
    APPEND "${TOVIX_TEST_CONSOLE} noreplace-smp ktest=alternative,jump_label")
tovix_boot_test(kernel.patch.smp4 SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} possible_cpus=4 ktest=alternative,jump_label"
    EXPECT "smpboot: Allowing 4 CPUs, 0 hotplug CPUs")

# debugfs alone, on four processors: files made, read and removed beside
# the other CPUs' start-up work.
tovix_boot_test(kernel.fs.debugfs SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=debugfs")
# The device model with more processors than run: four possible of which
# one is present (one processor in the firmware tables), and ten named
# where eight is the most, whose "offline" list ends with the two beyond
# the limit.
tovix_boot_test(kernel.devmodel.smp4
    APPEND "${TOVIX_TEST_CONSOLE} possible_cpus=4 ktest=devmodel"
    EXPECT "smpboot: Allowing 4 CPUs, 3 hotplug CPUs")
tovix_boot_test(kernel.devmodel.possible10
    APPEND "${TOVIX_TEST_CONSOLE} possible_cpus=10 ktest=devmodel"
    EXPECT "smpboot: 10 Processors exceeds NR_CPUS limit of 8")
# devtmpfs with "devtmpfs.mount=1": the instance mounted where the
# root-mount code asks, with its message.  The firmware loader on a RAM
# disk that holds lib/firmware/tovix-test.bin (usr/firmware_test.list).
tovix_boot_test(kernel.devtmpfs.mount APPEND "${TOVIX_TEST_CONSOLE} devtmpfs.mount=1 ktest=devtmpfs")
tovix_newc_archive(firmware_test_archive ${CMAKE_SOURCE_DIR}/usr/firmware_test.list
    ${TOVIX_INITRAMFS_DIR}/firmware_test.cpio.gz COMPRESS gzip)
add_custom_target(firmware_test_initrd ALL DEPENDS firmware_test_archive)
tovix_boot_test(kernel.firmware INITRD ${TOVIX_INITRAMFS_DIR}/firmware_test.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} ktest.firmware_archive ktest=firmware")
# Sleeping locks between tasks on four CPUs: a writer on a CPU of its own
# queues behind a reader that waits for it, instead of spinning.
tovix_boot_test(kernel.sched.lock_tasks-smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=lock_tasks")
