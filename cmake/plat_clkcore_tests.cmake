# Tests of this area.
# ---- On the host (tests/host/clk, in host_tests): the rate planner,
# orphans, the unused sweep, unregistration and the lookup table.
# ---- In the platform boot: suite plat_clk (tests/kernel/plat/clk_ktest.cpp)
# over basic clock types on registers of its own.
list(APPEND TOVIX_PLAT_SUITES plat_clk)
math(EXPR TOVIX_PLAT_CASES "${TOVIX_PLAT_CASES} + 8")
# ---- The plain image told to keep unused clocks says so at the end of
# start-up (and still ends in the no-working-init panic).
add_test(NAME kernel.image.clk_ignore_unused
    COMMAND ${TOVIX_RUNNER} --kernel $<TARGET_FILE:vmtovix> --timeout ${TOVIX_QEMU_LIMIT} --expect-failure
            --append "${TOVIX_PLAIN_CONSOLE} clk_ignore_unused"
            --expect-output "clk: Not disabling unused clocks\n")
set_tests_properties(kernel.image.clk_ignore_unused PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})
