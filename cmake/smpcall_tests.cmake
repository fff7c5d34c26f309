# Cross-CPU function calls and IPIs (tests/kernel/smp/), on four CPUs.
tovix_boot_test(kernel.smp_call.smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=smp_call,smp_tlb,smp_reclaim_tlb,smp_oflux ktest.smp_offline_warn ktest.smp_cpus=4")
tovix_boot_test(kernel.smp_call.smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=smp_call,smp_tlb,smp_reclaim_tlb,smp_oflux ktest.smp_offline_warn ktest.smp_cpus=2")

# Stopping the other CPUs (a boot each: the stop ends them): all answer the
# stop IPI; one spins with interrupts off and takes the NMI; the same with
# "nonmi_ipi", where it is left running.
tovix_boot_test(kernel.smp_stop.ipi SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest.smp_stop ktest=smp_stop"
    REJECT "Shutting down cpus with NMI")
tovix_boot_test(kernel.smp_stop.nmi SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest.smp_stop ktest=smp_stop ktest.smp_stop_hardoff")
tovix_boot_test(kernel.smp_stop.nonmi SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest.smp_stop ktest=smp_stop ktest.smp_stop_hardoff nonmi_ipi")

# A panic on four CPUs stops the others before its notifiers run.  (The
# NMI case has its boot above, without the panic: the runner ends a run
# whose console stays quiet for 3 s after a panic, and the stop IPI's
# second of waiting may stretch past that on a busy host.)
add_test(NAME kernel.smp_stop.panic-ipi
    COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --smp 4 --timeout ${TOVIX_QEMU_LIMIT} --expect-status 37
            --append "${TOVIX_TEST_CONSOLE} ktest.panic_exit ktest.smp_stop_panic ktest.smp_stop ktest=smp_stop"
            --expect-output "Kernel panic - not syncing: ktest: stopping the other CPUs"
            --expect-output "ktest: 1 CPUs online after the stop" --reject-output "Shutting down cpus with NMI")
set_tests_properties(kernel.smp_stop.panic-ipi PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})

# TLB shoot-down from user space: four threads pinned to four CPUs under
# mprotect, a remap and munmap of the page they read (a boot of its own:
# the spinning threads would starve the other programs of one CPU).  One
# boot runs the long count, 10,000 rounds, whose first 2,000 are the
# default count's run: a second boot of that count would only repeat them.
# The program's time budget (45 s, once 200 rounds are done) bounds the
# boot on a slow host.
add_test(NAME user.tlbshoot.smp4
    COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout 600 --smp 4
            --initrd ${CMAKE_BINARY_DIR}/user/user_tests.cpio.gz --init-verdict
            --append "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_tlbshoot tlbshoot_rounds=10000")
set_tests_properties(user.tlbshoot.smp4 PROPERTIES LABELS user TIMEOUT 630)

# The emulator's processors report no TLB sizes, so every range flush above
# is a full one; "ktest.tlb_sizes" gives the kernel a real processor's
# figures, and short ranges go out page by page: the shoot-down of one page
# must then reach every CPU by itself.  The same for a mapping that moves
# while another CPU writes through its old address and a third punches the
# page out through the new one.
foreach(prog tlbshoot mremap)
    add_test(NAME user.${prog}.tlbsizes.smp4
        COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout 300 --smp 4
                --initrd ${CMAKE_BINARY_DIR}/user/user_tests.cpio.gz --init-verdict
                --append "${TOVIX_TEST_CONSOLE} ktest.tlb_sizes rdinit=/bin/t_${prog}"
                --expect-output "Last level dTLB entries: 4KB 512," --expect-output "tlb_flushall_shift: 6")
    set_tests_properties(user.${prog}.tlbsizes.smp4 PROPERTIES LABELS user TIMEOUT 330)
endforeach()

# Reclaim's batched flushes with the TLB sizes given: a short run's request
# names its pages, which every CPU must then have dropped.
tovix_boot_test(kernel.smp_reclaim_tlb.tlbsizes.smp4 SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} ktest.tlb_sizes ktest=smp_reclaim_tlb,smp_tlb")

# reboot(2)'s restart on four CPUs: the others answer the stop IPI, no NMI.
add_test(NAME kernel.reboot.restart.smp4
    COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout ${TOVIX_QEMU_LIMIT} --expect-status 0 --smp 4
            --initrd ${CMAKE_BINARY_DIR}/user/user_tests.cpio.gz
            --append "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_sys reboot_restart"
            --expect-output "t_sys: restarting\n(.*\n)*.*reboot: Restarting system\n(.*\n)*.*reboot: machine restart\n"
            --reject-output "the restart came back" --reject-output "Shutting down cpus with NMI"
            --reject-output "not built: native_stop_other_cpus")
set_tests_properties(kernel.reboot.restart.smp4 PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})

# Two of four CPUs started ("maxcpus=2"): the other two are possible but
# offline, and never sent an IPI.
tovix_boot_test(kernel.smp_call.maxcpus2 SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} maxcpus=2 ktest=smp_call ktest.smp_cpus=2 ktest.smp_offline_warn")

# Calls around CPU hotplug: the last CPU goes down and comes back.
tovix_boot_test(kernel.smp_call.hotplug SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=smp_hotplug_call")
