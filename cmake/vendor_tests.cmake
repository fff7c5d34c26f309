# The vendor descriptors on the runner's Intel model: every secondary CPU's
# TSC checked against the boot CPU's (the debug-level line), the TSC kept
# and, once its rate is refined, the clock.
foreach(n 2 4)
    math(EXPR last "${n} - 1")
    tovix_boot_test(kernel.vendor.tsc-sync-smp${n} SMP ${n}
        APPEND "${TOVIX_TEST_CONSOLE} loglevel=8 ktest.tsc_clock ktest=cpu_vendor"
        EXPECT "CPU0: Intel "
               "TSC synchronization \\[CPU#0 -> CPU#1\\]: passed\n"
               "TSC synchronization \\[CPU#0 -> CPU#${last}\\]: passed\n"
               "Switched to clocksource tsc\n"
        REJECT "Marking TSC unstable" "TSC warp between CPUs")
endforeach()
# Eight, without waiting for the clock: the line for the last CPU.
tovix_boot_test(kernel.vendor.tsc-sync-smp8 SMP 8
    APPEND "${TOVIX_TEST_CONSOLE} loglevel=8 ktest=cpu_vendor"
    EXPECT "TSC synchronization \\[CPU#0 -> CPU#7\\]: passed\n"
    REJECT "Marking TSC unstable" "TSC warp between CPUs")
# The other vendor on four CPUs: whichever way its set-up decides, the boot
# and the suite pass.
add_test(NAME kernel.vendor.cpu-max-smp4
    COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --cpu max --smp 4 --timeout ${TOVIX_QEMU_LIMIT}
            --append "${TOVIX_TEST_CONSOLE} ktest=cpu_vendor,smp_bringup")
set_tests_properties(kernel.vendor.cpu-max-smp4 PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})
