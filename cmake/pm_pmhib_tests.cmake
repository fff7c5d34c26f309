# ---- Hibernation and the snapshot device, and the runner's tools for
# sleeping guests: the wake-up's state machine and the disk file on the
# host.
add_test(NAME host.run-qemu-wake COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/test-run-qemu-wake.py)

# ---- The "hibernate" suite (tests/kernel/power/hibernate_ktest.cpp): the
# hook table, the token, switched-off hibernation, the speed report.
tovix_boot_test(kernel.hibernate SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=hibernate")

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

# The boot options that switch hibernation off, and those that leave it on.
foreach(opt "hibernate=no" "nohibernate" "kaslr")
    string(REGEX REPLACE "[^a-z]" "" tag "${opt}")
    tovix_user_test(user.snapshot.${tag} INITRD ${TOVIX_USER_DIR}/snapshot_user.cpio.gz
        APPEND "${snapshot_user_append} tsnap=off ${opt}" EXTRA --init-verdict)
endforeach()
foreach(opt "hibernate=noresume" "hibernate=nocompress")
    string(REGEX REPLACE "[^a-z]" "" tag "${opt}")
    tovix_user_test(user.snapshot.${tag} INITRD ${TOVIX_USER_DIR}/snapshot_user.cpio.gz
        APPEND "${snapshot_user_append} tsnap=on ${opt}" EXTRA --init-verdict)
endforeach()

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

# pmclocks: the clocks a sleep treats differently, for the sessions.
tovix_user_program(pmclocks SOURCES ${user_src}/pmclocks.cpp)
add_dependencies(busybox_archive user_pmclocks)

# ---- Hibernation in shell sessions over two boots of one disk file
# (tools/shell-session.py, the "hibernate*" scripts): the first boot's
# shell makes a swap area on tbd0, starts a counting job, notes a file's
# digest and writes "disk"; QEMU ends by itself with 0; the next boot
# loads the image and the first shell goes on.  One row per pair, each
# varying what it can at once: CPUs, memory, compression, the power-down
# mode; then the refusals, the test levels, the failed writes and the
# "suspend" mode (the image, then a sleep in RAM the runner wakes).
set(hib_append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 tbd.nr=1 tbd.ivshmem=1 resume=/dev/tbd0")
# name | script | CPUs | memory | extra boot options
set(hib_rows
    "pair|hibernate|2|256M|"
    "pair.smp4-nocompress-reboot|hibernate-nocompress-reboot|4|256M|hibernate=nocompress resumedelay=1 resumewait"
    "pair.highmem-platform|hibernate-highmem-platform|2|1280M|"
    "noresume|hibernate-noresume|2|256M|"
    "bad-crc|hibernate-bad-crc|2|256M|"
    "memory-mismatch|hibernate-memory|2|256M|"
    "test-levels|hibernate-test-levels|2|256M|"
    "fault|hibernate-fault|2|256M|tbd.mode=bio"
    "suspend|hibernate-suspend|2|256M|"
    "manual-resume|hibernate-manual|2|256M|"
)
foreach(row ${hib_rows})
    string(REPLACE "|" ";" f "${row}")
    list(GET f 0 name)
    list(GET f 1 script)
    list(GET f 2 cpus)
    list(GET f 3 mem)
    list(LENGTH f n)
    set(extra "")
    if(n GREATER 4)
        list(GET f 4 extra)
    endif()
    add_test(NAME pm.session.hibernate.${name}
        COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix-test> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
                --append "${hib_append} ${extra}" --script ${script} --smp ${cpus} --memory ${mem}
                --disk-file ${CMAKE_BINARY_DIR}/pm-hibernate-${name}.img --fresh-disk --no-debug-exit
                --wake-after 2)
    set_tests_properties(pm.session.hibernate.${name} PROPERTIES LABELS pm TIMEOUT 1200)
endforeach()
