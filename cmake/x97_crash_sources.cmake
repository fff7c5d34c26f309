# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The crash half of kexec: the "crashkernel=" option and the notes are
# portable; the region, the crash entry and the shoot-down are the kernel's.
list(APPEND TOVIX_PORTABLE_SOURCES
    kernel/crash_parse.cpp
    kernel/crash_notes.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/crash_core.cpp
    arch/x86/kernel/crash.cpp
    arch/x86/kernel/crash_reserve.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/crash/crash_ktest.cpp
)
# The loader's crash load ("kexec -p"), built into the loader.
list(APPEND TOVIX_KEXEC_CRASH_LOADER_SOURCES
    ${CMAKE_SOURCE_DIR}/tests/user/kexec/crash_load.cpp
    ${CMAKE_SOURCE_DIR}/tests/user/kexec/crash_elfcorehdr.cpp
)
