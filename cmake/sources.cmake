# Source lists.  Portable library code appears in TOVIX_PORTABLE_SOURCES and
# is built twice: into the image and into the host test program.

# Portable code: no inline assembly, no hardware access.
set(TOVIX_PORTABLE_SOURCES
    lib/string.cpp
    lib/ctype.cpp
    lib/math.cpp
    lib/vsprintf.cpp
    lib/kstrtox.cpp
    kernel/params.cpp
)

# Kernel-only code (assembly, hardware, start-up).
set(TOVIX_KERNEL_SOURCES
    arch/x86/kernel/head_32.S
    arch/x86/kernel/head32.cpp
    arch/x86/kernel/init_task.cpp
    arch/x86/kernel/early_printk.cpp
    arch/x86/kernel/setup.cpp
    arch/x86/kernel/stackprotector.cpp
    init/main.cpp
    init/version.cpp
    kernel/not_built.cpp
    kernel/exec_domain.cpp
    kernel/cpu.cpp
    kernel/restart.cpp
    kernel/printk/printk.cpp
    kernel/locking/mutex.cpp
    mm/slab.cpp
)

# The boot loader hand-off: runs before paging, position independent.
set(TOVIX_SHIM_SOURCES
    arch/x86/boot/multiboot.S
    arch/x86/boot/handoff.cpp
)

# In-kernel test suites and their runner, linked into the test image only.
set(TOVIX_KTEST_SOURCES
    tests/kernel/ktest.cpp
    tests/kernel/boot/boot_ktest.cpp
    tests/kernel/boot/earlyprintk_ktest.cpp
    tests/kernel/lib/params_ktest.cpp
    tests/kernel/lib/string_ktest.cpp
)

# Host test support and suites.
set(TOVIX_HOST_SUPPORT_SOURCES
    tests/host/support/kernel_services.cpp
    tests/host/support/mutex_host.cpp
)
set(TOVIX_HOST_TEST_SOURCES
    tests/host/string_test.cpp
    tests/host/math_test.cpp
    tests/host/vsprintf_test.cpp
    tests/host/kstrtox_test.cpp
    tests/host/params_test.cpp
)
