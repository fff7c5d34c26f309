# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# Machine-check bring-up, polling and controls, and the machine-check
# records of the firmware error-record store.
list(APPEND TOVIX_KERNEL_SOURCES
    arch/x86/kernel/cpu/mcheck/mce_ctl.cpp
    arch/x86/kernel/cpu/mcheck/mce-apei.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/mce/ctl_ktest.cpp
    tests/kernel/mce/ctl_apei_ktest.cpp
)
