# ---- Disk quota.  The test quota-file format, a module of its own
# identifier, built against the test image.
set(quota_mod_dir ${TOVIX_MODULE_DIR}/test)
tovix_module(quota_tfmt IMAGE vmtovix-test DIR ${quota_mod_dir} SUFFIX _test
    SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/quota_tfmt.cpp)

# ---- The quota cache in the kernel, on tbfs disks the suite makes: the
# counted hit, the shrinker, quota-off waiting for a holder, suspend and
# resume, the unlinked file, the extended state's padding.
set(quota_append "${TOVIX_TEST_CONSOLE} ktest=quota")
tovix_boot_test(kernel.quota APPEND "${quota_append} tbd.mode=sq")
tovix_boot_test(kernel.quota-smp4 SMP 4 APPEND "${quota_append} tbd.mode=bio")

# ---- Quota from user space (tests/user/quota): tbfs with 1 KiB blocks on
# p1 of disk 0, a copy of a trimmed 64 MiB MBR image; the test format
# loaded from the archive, busybox as the modprobe asked for the formats
# this system lacks.  On one CPU and on four (the writers run at once).
tovix_user_program(t_quota SOURCES ${user_src}/quota/quota_test.cpp)
add_custom_command(OUTPUT ${TOVIX_USER_DIR}/quota.img
    COMMAND $<TARGET_FILE:mkdiskimg> --format tbfs1k --trim mbr-64m ${TOVIX_USER_DIR}/quota.img
    DEPENDS mkdiskimg)
configure_file(${CMAKE_SOURCE_DIR}/usr/quota_user.list ${TOVIX_USER_DIR}/quota_user.list COPYONLY)
tovix_newc_archive(quota_user_archive ${TOVIX_USER_DIR}/quota_user.list ${TOVIX_USER_DIR}/quota_user.cpio.gz
    COMPRESS gzip)
add_dependencies(quota_user_archive user_t_quota kmod_quota_tfmt_test busybox_archive)
add_custom_target(quota_user_tests ALL DEPENDS quota_user_archive ${TOVIX_USER_DIR}/quota.img)

set(quota_user_append "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_quota tbd.nr=1 tbd.size_mb=64 tbd.image=/disk/quota.img")
tovix_user_test(user.quota INITRD ${TOVIX_USER_DIR}/quota_user.cpio.gz
    APPEND "${quota_user_append} tbd.mode=sq" EXTRA --init-verdict)
tovix_user_test(user.quota.smp4 INITRD ${TOVIX_USER_DIR}/quota_user.cpio.gz
    APPEND "${quota_user_append} tbd.mode=bio" EXTRA --init-verdict --smp 4)
