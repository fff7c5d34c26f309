# Tests of this area.
# Host: "crashkernel=" and the register note.
target_sources(host_tests PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/host/crash/crashkernel_option_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/host/crash/crash_note_test.cpp
)
# The region, its shrinking, the notes and the crash path, on a machine
# with a crash region and four CPUs (the suite shrinks the region).
tovix_boot_test(kernel.xk_crash SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} crashkernel=32M@64M ktest=xk_crash"
    EXPECT "Reserving 32MB of memory at 64MB for crashkernel \\(System RAM: [0-9]+MB\\)")

# The capture kernel: the plain image linked at the crash region's base
# (64 MiB, as "crashkernel=32M@64M" reserves it), since the kernel cannot
# be relocated.
set(TOVIX_CRASH_LOAD_PHYS 0x4000000)
tovix_image(vmtovix-crash)
# Defined ahead of the script's own options, so that the script sees it.
foreach(t vmtovix-crash.pass1 vmtovix-crash)
    set_property(TARGET ${t} APPEND_STRING PROPERTY LINK_FLAGS " -Wl,--defsym=CRASH_LOAD_PHYS=${TOVIX_CRASH_LOAD_PHYS}")
endforeach()

# Host: the loader's core header through the capture kernel's parser.
target_sources(host_tests PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/host/crash/crash_elfcorehdr_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/user/kexec/crash_elfcorehdr.cpp
)
