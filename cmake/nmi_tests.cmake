# NMI handling.  The suite drives do_nmi with synthetic frames and a
# scripted reason port, then sends real NMIs through the APIC driver.
tovix_boot_test(kernel.nmi APPEND "${TOVIX_TEST_CONSOLE} ktest=nmi")

# QEMU's monitor NMI, which nobody claims: reported and survived by
# default, a panic with "unknown_nmi_panic".
foreach(variant "monitor||0" "monitor-panic|unknown_nmi_panic|1")
    string(REPLACE "|" ";" parts "${variant}")
    list(GET parts 0 name)
    list(GET parts 1 opts)
    list(GET parts 2 panics)
    set(extra --expect-output "Uhhuh\\. NMI received for unknown reason [0-9a-f][0-9a-f] on CPU 0\\.")
    if(panics)
        list(APPEND extra --expect-failure --expect-output "Kernel panic - not syncing: NMI: Not continuing")
    else()
        list(APPEND extra --expect-output "Dazed and confused, but trying to continue")
    endif()
    add_test(NAME kernel.nmi.${name}
        COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout ${TOVIX_QEMU_LIMIT}
                --monitor-after "waiting for the monitor's NMI=nmi"
                --append "${TOVIX_TEST_CONSOLE} ${opts} ktest.nmi_monitor ktest=nmi_monitor" ${extra})
    set_tests_properties(kernel.nmi.${name} PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})
endforeach()
