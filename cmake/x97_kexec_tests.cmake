# Tests of this area.

# ---- The kexec loader (tests/user/kexec): the crash load's own source
# file joins through TOVIX_KEXEC_CRASH_LOADER_SOURCES.
set(kexec_loader_sources ${user_src}/kexec/kexec.cpp ${user_src}/kexec/kexec_image.cpp)
tovix_user_program(kexec SOURCES ${kexec_loader_sources} ${TOVIX_KEXEC_CRASH_LOADER_SOURCES})
tovix_user_program(t_kexec SOURCES ${user_src}/kexec/kexec_refusals_test.cpp)

# ---- The kexec session (tools/shell-session.py, the "kexec" script in
# tests/user/kexec/kexec_sessions.py) on four CPUs: t_kexec's refusals,
# then the loader loads the running kernel (its debugging sections
# stripped: the archive stays small) with the busybox archive, reboot's
# kexec command starts it, and the second boot's shell answers in the
# same QEMU run.  The archive: the busybox one with usr/kexec_session.list
# laid over it.
add_custom_command(OUTPUT ${TOVIX_USER_DIR}/kexec-vmtovix
    COMMAND objcopy --strip-debug $<TARGET_FILE:vmtovix> ${TOVIX_USER_DIR}/kexec-vmtovix
    DEPENDS vmtovix
    COMMENT "The kernel the kexec session loads, without debugging sections"
    VERBATIM)
add_custom_target(kexec_session_kernel DEPENDS ${TOVIX_USER_DIR}/kexec-vmtovix)
# The second boot's archive: the busybox one with the loader laid over it
# (usr/kexec_second.list).
configure_file(${CMAKE_SOURCE_DIR}/usr/kexec_second.list ${TOVIX_USER_DIR}/kexec_second.list COPYONLY)
set(kexec_second_top ${TOVIX_USER_DIR}/kexec_second_top.cpio.gz)
tovix_newc_archive(kexec_second_top ${TOVIX_USER_DIR}/kexec_second.list ${kexec_second_top} COMPRESS gzip)
add_dependencies(kexec_second_top user_kexec)
set(kexec_second_archive ${TOVIX_USER_DIR}/kexec_second.cpio.gz)
add_custom_command(OUTPUT ${kexec_second_archive}
    COMMAND sh -c "cat \"$1\" \"$2\" >\"$3\"" sh ${TOVIX_BUSYBOX_ARCHIVE} ${kexec_second_top} ${kexec_second_archive}
    DEPENDS busybox_archive kexec_second_top ${TOVIX_BUSYBOX_ARCHIVE} ${kexec_second_top}
    COMMENT "Laying the kexec loader over the busybox archive for the second boot"
    VERBATIM)
add_custom_target(kexec_second DEPENDS ${kexec_second_archive})
configure_file(${CMAKE_SOURCE_DIR}/usr/kexec_session.list ${TOVIX_USER_DIR}/kexec_session.list COPYONLY)
set(kexec_session_top ${TOVIX_USER_DIR}/kexec_session_top.cpio.gz)
tovix_newc_archive(kexec_session_top ${TOVIX_USER_DIR}/kexec_session.list ${kexec_session_top} COMPRESS gzip)
add_dependencies(kexec_session_top user_kexec user_t_kexec kexec_session_kernel kexec_second)
set(kexec_session_archive ${TOVIX_USER_DIR}/kexec_session.cpio.gz)
add_custom_command(OUTPUT ${kexec_session_archive}
    COMMAND sh -c "cat \"$1\" \"$2\" >\"$3\"" sh ${TOVIX_BUSYBOX_ARCHIVE} ${kexec_session_top} ${kexec_session_archive}
    DEPENDS busybox_archive kexec_session_top ${TOVIX_BUSYBOX_ARCHIVE} ${kexec_session_top}
    COMMENT "Laying the kexec loader and its kernel over the busybox archive"
    VERBATIM)
add_custom_target(kexec_session ALL DEPENDS ${kexec_session_archive})
add_test(NAME real.session.kexec
    COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${kexec_session_archive} --smp 4
            --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200" --script kexec --step-timeout 300)
set_tests_properties(real.session.kexec PROPERTIES LABELS real TIMEOUT 1200)
