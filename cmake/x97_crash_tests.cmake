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

# ---- The crash session (tools/shell-session.py, the "crash" script in
# tests/user/kexec/crash_sessions.py) on four CPUs with
# "crashkernel=32M@64M": the region, its size file, the capture kernel
# loaded with "kexec -p", a marker program's page, SysRq 'c' on CPU 2, and
# the capture kernel's /proc/vmcore, in the same QEMU run.
tovix_user_program(crash_marker SOURCES ${user_src}/kexec/crash_marker.cpp)
tovix_user_program(t_crash SOURCES ${user_src}/kexec/crash_refusals_test.cpp)
tovix_user_program(crash_vmcore_check SOURCES ${user_src}/kexec/crash_vmcore_check.cpp)
add_custom_command(OUTPUT ${TOVIX_USER_DIR}/crash-vmtovix
    COMMAND objcopy --strip-debug $<TARGET_FILE:vmtovix-crash> ${TOVIX_USER_DIR}/crash-vmtovix
    DEPENDS vmtovix-crash
    COMMENT "The capture kernel the crash session loads, without debugging sections"
    VERBATIM)
add_custom_target(crash_session_kernel DEPENDS ${TOVIX_USER_DIR}/crash-vmtovix)

configure_file(${CMAKE_SOURCE_DIR}/usr/crash_capture.list ${TOVIX_USER_DIR}/crash_capture.list COPYONLY)
set(crash_capture_top ${TOVIX_USER_DIR}/crash_capture_top.cpio.gz)
tovix_newc_archive(crash_capture_top ${TOVIX_USER_DIR}/crash_capture.list ${crash_capture_top} COMPRESS gzip)
add_dependencies(crash_capture_top user_crash_vmcore_check)
set(crash_capture_archive ${TOVIX_USER_DIR}/crash_capture.cpio.gz)
add_custom_command(OUTPUT ${crash_capture_archive}
    COMMAND sh -c "cat \"$1\" \"$2\" >\"$3\"" sh ${TOVIX_BUSYBOX_ARCHIVE} ${crash_capture_top} ${crash_capture_archive}
    DEPENDS busybox_archive crash_capture_top ${TOVIX_BUSYBOX_ARCHIVE} ${crash_capture_top}
    COMMENT "Laying the vmcore reader over the busybox archive for the capture kernel"
    VERBATIM)
add_custom_target(crash_capture DEPENDS ${crash_capture_archive})

configure_file(${CMAKE_SOURCE_DIR}/usr/crash_session.list ${TOVIX_USER_DIR}/crash_session.list COPYONLY)
set(crash_session_top ${TOVIX_USER_DIR}/crash_session_top.cpio.gz)
tovix_newc_archive(crash_session_top ${TOVIX_USER_DIR}/crash_session.list ${crash_session_top} COMPRESS gzip)
add_dependencies(crash_session_top user_kexec user_crash_marker user_t_crash crash_session_kernel crash_capture)
set(crash_session_archive ${TOVIX_USER_DIR}/crash_session.cpio.gz)
add_custom_command(OUTPUT ${crash_session_archive}
    COMMAND sh -c "cat \"$1\" \"$2\" >\"$3\"" sh ${TOVIX_BUSYBOX_ARCHIVE} ${crash_session_top} ${crash_session_archive}
    DEPENDS busybox_archive crash_session_top ${TOVIX_BUSYBOX_ARCHIVE} ${crash_session_top}
    COMMENT "Laying the loader, the marker program and the capture kernel over the busybox archive"
    VERBATIM)
add_custom_target(crash_session ALL DEPENDS ${crash_session_archive})
add_test(NAME real.session.crash
    COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${crash_session_archive} --smp 4
            --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 crashkernel=32M@64M"
            --script crash --step-timeout 300)
set_tests_properties(real.session.crash PROPERTIES LABELS real TIMEOUT 1200)
