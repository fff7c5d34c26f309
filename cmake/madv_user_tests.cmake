# ---- Locking, advice, residency, sync and nonlinear remapping seen from
# user space (tests/user/madv), with the /proc reports on them.  The
# program runs alone as the first process: its last case switches the
# pagemap format for the rest of the boot.
tovix_user_program(t_madv SOURCES ${user_src}/madv/madv_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/madv_user.list ${TOVIX_USER_DIR}/madv_user.list COPYONLY)
tovix_newc_archive(madv_user_archive ${TOVIX_USER_DIR}/madv_user.list ${TOVIX_USER_DIR}/madv_user.cpio.gz COMPRESS gzip)
add_dependencies(madv_user_archive user_t_madv)
add_custom_target(madv_user_tests ALL DEPENDS madv_user_archive)

tovix_user_test(user.madv INITRD ${TOVIX_USER_DIR}/madv_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_madv" EXTRA --init-verdict --smp 2
    --expect-output "uses deprecated remap_file_pages"
    --expect-output "Bits 55-60 of /proc/PID/pagemap entries are about to stop being page-shift"
    --expect-output "The pagemap bits 55-60 has changed their meaning!")

# msync(MS_SYNC) of a shared tbfs mapping reaches the disk of the test
# block driver (its operation log and its blocks).
tovix_boot_test(kernel.msync_tbfs APPEND "${TOVIX_TEST_CONSOLE} ktest=msync_tbfs tbd.mode=sq")
