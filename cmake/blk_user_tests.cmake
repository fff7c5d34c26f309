# ---- Block devices seen from user space (tests/user/blk): /proc and /sys,
# the block ioctls, direct I/O and files on a tbfs mount.  The program runs
# alone as the first process; disk 0 of the test block driver starts as a
# copy of an MBR image whose first partition holds an empty tbfs.
tovix_user_program(t_blk SOURCES ${user_src}/blk/blk_test.cpp)
add_custom_command(OUTPUT ${TOVIX_USER_DIR}/blk.img
    COMMAND $<TARGET_FILE:mkdiskimg> --format tbfs1k mbr-extended ${TOVIX_USER_DIR}/blk.img
    DEPENDS mkdiskimg)
configure_file(${CMAKE_SOURCE_DIR}/usr/blk_user.list ${TOVIX_USER_DIR}/blk_user.list COPYONLY)
tovix_newc_archive(blk_user_archive ${TOVIX_USER_DIR}/blk_user.list ${TOVIX_USER_DIR}/blk_user.cpio.gz COMPRESS gzip)
add_dependencies(blk_user_archive user_t_blk)
add_custom_target(blk_user_tests ALL DEPENDS blk_user_archive ${TOVIX_USER_DIR}/blk.img)

set(blk_user_append "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_blk tbd.nr=1 tbd.size_mb=4 tbd.image=/disk/blk.img")
tovix_user_test(user.blk.bio INITRD ${TOVIX_USER_DIR}/blk_user.cpio.gz
    APPEND "${blk_user_append} tbd.mode=bio" EXTRA --init-verdict)
tovix_user_test(user.blk.sq INITRD ${TOVIX_USER_DIR}/blk_user.cpio.gz
    APPEND "${blk_user_append} tbd.mode=sq" EXTRA --init-verdict --smp 4)
# Nothing lost silently: a fault rule over two sectors of tbd0p1 from the
# boot, the case alone (its name after "--"), request queues of both kinds.
set(blk_fail_append "${blk_user_append} tbd.fail=0:120-121:rw")
foreach(m sq mq)
    tovix_user_test(user.blk.errors.${m} INITRD ${TOVIX_USER_DIR}/blk_user.cpio.gz
        APPEND "${blk_fail_append} tbd.mode=${m} -- nothing_lost_silently" EXTRA --init-verdict --smp 2
        --expect-output "end_request: I/O error, dev tbd0, sector 120"
        --expect-output "lost page write due to I/O error on tbd0p1")
endforeach()
# The whole program on a multiqueue disk (two hardware queues of four tags).
tovix_user_test(user.blk.mq INITRD ${TOVIX_USER_DIR}/blk_user.cpio.gz
    APPEND "${blk_user_append} tbd.mode=mq" EXTRA --init-verdict --smp 4)
# A power cut with a volatile write cache the device flushes but does not
# honour FUA on: the case alone, on each kind of queue.
foreach(m bio sq mq)
    tovix_user_test(user.blk.power_cut.${m} INITRD ${TOVIX_USER_DIR}/blk_user.cpio.gz
        APPEND "${blk_user_append} tbd.mode=${m} tbd.wcache=1 tbd.fua=0 -- power_cut" EXTRA --init-verdict --smp 2)
endforeach()
