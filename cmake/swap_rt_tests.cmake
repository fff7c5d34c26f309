# ---- Swap round trips under pressure (tests/user/swap/swap_rt_test.cpp):
# a 64 MiB kernel with the test block driver's disk 0 in the 128 MiB that
# "memmap=" keeps out of it, started from the head of an MBR image (p1 an
# empty tbfs for the swap file, p2 the swap partition; the zero tail left
# out, so the archive stays small: it lives in the RAM under test).
tovix_user_program(t_swap_rt SOURCES ${user_src}/swap/swap_rt_test.cpp)
add_custom_command(OUTPUT ${TOVIX_USER_DIR}/swap_rt.img
    COMMAND $<TARGET_FILE:mkdiskimg> --format tbfs --trim mbr-128m ${TOVIX_USER_DIR}/swap_rt.img
    DEPENDS mkdiskimg)
configure_file(${CMAKE_SOURCE_DIR}/usr/swap_rt_user.list ${TOVIX_USER_DIR}/swap_rt_user.list COPYONLY)
tovix_newc_archive(swap_rt_user_archive ${TOVIX_USER_DIR}/swap_rt_user.list ${TOVIX_USER_DIR}/swap_rt_user.cpio.gz
    COMPRESS gzip)
add_dependencies(swap_rt_user_archive user_t_swap_rt)
add_custom_target(swap_rt_user_tests ALL DEPENDS swap_rt_user_archive ${TOVIX_USER_DIR}/swap_rt.img)

set(swap_rt_append "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_swap_rt memmap=128M$64M tbd.nr=1 tbd.phys=64M,128M tbd.image=/disk.img")
# Straight from make_request with rw_page on one CPU, every case.
tovix_user_test(user.swap_rt.bio INITRD ${TOVIX_USER_DIR}/swap_rt_user.cpio.gz
    APPEND "${swap_rt_append} tbd.mode=bio" EXTRA --init-verdict --memory 192M
    --reject-output "Out of memory" --expect-output " tbd0: p1 p2$")
# Through a multiqueue disk, its completions asynchronous, on two CPUs:
# the round trips and the read-ahead, each case alone (the case after
# "--").  Every page kswapd unmaps on one CPU costs the other a TLB-flush
# call interrupt, dear under emulation (a round trip takes some 70 s
# instead of 3): the locked-pages case, whose two squeezes take twice
# that, is left to the one-CPU run, within the runner's limit on a busy
# host.
foreach(c anon_on_partition tmpfs_round_trip anon_on_swap_file willneed_reads_back)
    tovix_user_test(user.swap_rt.mq.${c} INITRD ${TOVIX_USER_DIR}/swap_rt_user.cpio.gz
        APPEND "${swap_rt_append} tbd.mode=mq -- ${c}" EXTRA --init-verdict --memory 192M --smp 2
        --reject-output "Out of memory")
endforeach()
# Through a request-queue disk, whose writes complete later: the area
# fills while pages already written still sit in the swap cache, and the
# tmpfs file of 1.5 times the RAM must still fit.
tovix_user_test(user.swap_rt.sq.tmpfs_fills_swap INITRD ${TOVIX_USER_DIR}/swap_rt_user.cpio.gz
    APPEND "${swap_rt_append} tbd.mode=sq -- tmpfs_fills_swap" EXTRA --init-verdict --memory 192M
    --reject-output "Out of memory")
