# ---- The input core in the kernel (tests/kernel/input): the "input" suite
# runs in the whole-suite boots; "input_repeat" waits on guest time for
# the software autorepeat, so it has a boot of its own under instruction
# counting with idle time skipped.
tovix_boot_test(kernel.input_repeat APPEND "${TOVIX_TEST_CONSOLE} ktest=input_repeat"
    RUNNER_ARGS --icount 0 --icount-sleep-off)
