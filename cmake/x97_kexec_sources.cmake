# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# kexec: the system call and reboot's command, the machine's half (tables
# and the relocation stub); the image core is portable, so the host tests
# run it over a fake page pool.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/kexec.cpp
    arch/x86/kernel/machine_kexec_32.cpp
    arch/x86/kernel/relocate_kernel_32.S
)
list(APPEND TOVIX_PORTABLE_SOURCES
    kernel/kexec_core.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/kexec/kimage_test.cpp
)
# The machine's preparation on real pages (runs in kernel.all).
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/kexec/kexec_ktest.cpp)
