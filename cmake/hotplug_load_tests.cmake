# CPU hotplug under load: CPUs 1-3 go offline and come back 100 times
# while busy loops and fork/exec/pipe/file work run (the script is
# usr/real-programs/tests/hotplug-load.sh, alone in its boot).
tovix_user_test(real.hotplug-load.smp4 LABEL real INITRD ${TOVIX_REAL_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} real_only=hotplug-load.sh real_verbose=1"
    EXTRA --init-verdict --smp 4 --memory 512M --tail 80 --reject-output "segfault at"
          --expect-output "real: ok hotplug-load.sh")

# A real panic on four CPUs with one CPU spinning with interrupts off in
# the processor: the stop IPI's second passes, then the NMI stops it; with
# "nonmi_ipi" it is left running.  The panicking CPU prints nothing while
# it waits, so the runner waits longer than usual for a quiet console.
foreach(variant nmi nonmi)
    if(variant STREQUAL "nmi")
        set(opt "")
        set(online 1)
        set(nmi_check --expect-output "Shutting down cpus with NMI")
    else()
        set(opt " nonmi_ipi")
        set(online 2)
        set(nmi_check --reject-output "Shutting down cpus with NMI")
    endif()
    add_test(NAME kernel.smp_stop.panic-${variant}
        COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --smp 4 --timeout ${TOVIX_QEMU_LIMIT} --expect-status 37
                --quiet-after-fatal 30
                --append "${TOVIX_TEST_CONSOLE} ktest.panic_exit ktest.smp_stop_panic ktest.smp_stop ktest=smp_stop ktest.smp_stop_hardoff${opt}"
                --expect-output "Kernel panic - not syncing: ktest: stopping the other CPUs"
                --expect-output "ktest: ${online} CPUs online after the stop"
                --expect-output "ktest: the stop waited at least half a second" ${nmi_check})
    set_tests_properties(kernel.smp_stop.panic-${variant} PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})
endforeach()

# The boot processor offline and back through the NMI ("cpu0_hotplug").
tovix_boot_test(kernel.cpu0_hotplug.smp4 SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} cpu0_hotplug ktest=cpu0_hotplug"
    REJECT "didn't die" "Not responding")

# One-shot tick broadcast through CPU hotplug: a processor without the
# always-running APIC timer (no "arat"), every CPU in a deep-idle routine
# that hands its timer to the HPET's broadcast around each halt, while
# the last two CPUs go down and up.  A warning in the log (the broadcast
# finding an offline CPU owed an event) fails it.
add_test(NAME kernel.tick_broadcast.hotplug.smp4
    COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --smp 4 --timeout ${TOVIX_QEMU_LIMIT}
            --cpu "SandyBridge,-x2apic,-tsc-deadline,-syscall,-lm,-arat"
            --append "${TOVIX_TEST_CONSOLE} ktest.deep_idle ktest=tick_broadcast_hotplug"
            --reject-output "didn't die" --reject-output "WARNING:")
set_tests_properties(kernel.tick_broadcast.hotplug.smp4 PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})
