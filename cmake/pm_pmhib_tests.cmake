# ---- Hibernation and the snapshot device, and the runner's tools for
# sleeping guests: the wake-up's state machine and the disk file on the
# host.
add_test(NAME host.run-qemu-wake COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/test-run-qemu-wake.py)

# ---- The snapshot device from user space (tests/user/snapshot_test.cpp):
# the open and request rules, swap slots on tbd0, an image read out in
# pieces; one CPU and two.
tovix_user_program(t_snapshot SOURCES ${user_src}/snapshot_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/snapshot_user.list ${TOVIX_USER_DIR}/snapshot_user.list COPYONLY)
tovix_newc_archive(snapshot_user_archive ${TOVIX_USER_DIR}/snapshot_user.list
    ${TOVIX_USER_DIR}/snapshot_user.cpio.gz COMPRESS gzip)
add_dependencies(snapshot_user_archive user_t_snapshot)
add_custom_target(snapshot_user_tests ALL DEPENDS snapshot_user_archive)
set(snapshot_user_append "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_snapshot tbd.nr=1 tbd.size_mb=16")
tovix_user_test(user.snapshot INITRD ${TOVIX_USER_DIR}/snapshot_user.cpio.gz
    APPEND "${snapshot_user_append}" EXTRA --init-verdict)
tovix_user_test(user.snapshot.smp2 INITRD ${TOVIX_USER_DIR}/snapshot_user.cpio.gz
    APPEND "${snapshot_user_append}" EXTRA --init-verdict --smp 2)

# The image over two boots of one disk file: the first boot's program
# makes it (SNAP_CREATE_IMAGE gives 1), stores it on tbd0 and powers off
# (QEMU's status 0); the next boot's, as /init, writes it back and jumps
# into it, and the first program goes on (SNAP_CREATE_IMAGE gives 0) to
# its exit.
set(snapshot_disk ${CMAKE_BINARY_DIR}/pm-snapshot-disk.img)
set(snapshot_pair_append "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_snapshot tbd.nr=1 tbd.ivshmem=1")
add_test(NAME user.snapshot.pair.image
    COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout 300
            --initrd ${TOVIX_USER_DIR}/snapshot_user.cpio.gz --smp 2
            --append "${snapshot_pair_append} tsnap=image" --disk-file ${snapshot_disk} --fresh-disk
            --expect-status 0 --expect-output "t_snapshot: SNAP_CREATE_IMAGE gave 1"
            --expect-output "t_snapshot: stored image bytes")
set_tests_properties(user.snapshot.pair.image PROPERTIES LABELS user TIMEOUT 330
    FIXTURES_SETUP snapshot_pair)
add_test(NAME user.snapshot.pair.restore
    COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout 300
            --initrd ${TOVIX_USER_DIR}/snapshot_user.cpio.gz --smp 2
            --append "${snapshot_pair_append} tsnap=restore" --disk-file ${snapshot_disk}
            --init-verdict --expect-output "t_snapshot: image written back"
            --expect-output "t_snapshot: SNAP_CREATE_IMAGE gave 0: resumed from the image")
set_tests_properties(user.snapshot.pair.restore PROPERTIES LABELS user TIMEOUT 330
    FIXTURES_REQUIRED snapshot_pair)
