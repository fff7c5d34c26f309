# The Ostrand kernel suites, every helper's, in two boots of their own with
# the module chosen, at one and four CPUs.
list(JOIN TOVIX_OSTRAND_SUITES "," ostrand_suites)
tovix_boot_test(kernel.ostrand
    APPEND "${TOVIX_TEST_CONSOLE} security=ostrand ktest=${ostrand_suites}"
    EXPECT "Ostrand: Ostrand initialized\n")
tovix_boot_test(kernel.ostrand.smp4 SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} security=ostrand ktest=${ostrand_suites}")

# Another module chosen: Ostrand says it is off and keeps no state.
tovix_boot_test(kernel.ostrand.other-module
    APPEND "${TOVIX_TEST_CONSOLE} security=setovix ktest=ostrand_off"
    EXPECT "Ostrand: Ostrand disabled by boot time parameter\n")
# "ostrand.enabled=0" wins over "security=ostrand".
tovix_boot_test(kernel.ostrand.enabled-0
    APPEND "${TOVIX_TEST_CONSOLE} security=ostrand ostrand.enabled=0 ktest=ostrand_off"
    EXPECT "Ostrand: Ostrand disabled by boot time parameter\n")
# A value of "ostrand=" that is no number leaves the module enabled; the
# parameters given on the command line are in force from the start.
tovix_boot_test(kernel.ostrand.boot-values
    APPEND "${TOVIX_TEST_CONSOLE} security=ostrand ostrand=on ostrand.mode=complain ostrand.audit=quiet_denied ktest=ostrand_boot"
    EXPECT "Ostrand: Ostrand initialized: complain mode enabled\n")
# No "security=" at all: the same.
tovix_boot_test(kernel.ostrand.not-chosen
    APPEND "${TOVIX_TEST_CONSOLE} ktest=ostrand_off"
    EXPECT "Ostrand: Ostrand disabled by boot time parameter\n")
# Start-up failing at each step: the step's message, everything undone,
# the default table serving every hook.
foreach(step_message IN ITEMS "ns|Unable to allocate default profile namespace"
        "context|Failed to set context on init task" "register|Unable to register Ostrand")
    string(REPLACE "|" ";" parts "${step_message}")
    list(GET parts 0 step)
    list(GET parts 1 message)
    tovix_boot_test(kernel.ostrand.init-fails-${step}
        APPEND "${TOVIX_TEST_CONSOLE} security=ostrand ktest.ostrand_fail=${step} ktest=ostrand_off,sec_framework"
        EXPECT "Ostrand: ${message}\n")
endforeach()
