# The real programs under memory pressure: the real-programs archive with
# the scripts of usr/real-programs/mm-tests in place of its own, and
# /disk.img, the head of a 256 MiB MBR disk (p1 an empty tbfs, p2 for
# swap; the zero tail left out, the disk starts zeroed).  The kernel has
# 128 MiB; the disk lies beside it in a range "memmap=" keeps out.
# Included after real_block_tests.cmake, whose list and tbfs scripts it
# reuses.
set(real_mm_dir ${TOVIX_USER_DIR}/real-mm)
file(MAKE_DIRECTORY ${real_mm_dir})
add_custom_command(OUTPUT ${real_mm_dir}/disk.img
    COMMAND $<TARGET_FILE:mkdiskimg> --format tbfs --trim mbr-256m ${real_mm_dir}/disk.img
    DEPENDS mkdiskimg)

string(REGEX REPLACE "file real/tests/[^\n]*\n" "" real_mm_list "${real_list}")
string(APPEND real_mm_list "file disk.img ${real_mm_dir}/disk.img 0644 0 0 0\n")
string(APPEND real_mm_list "file real/tbfs-lib.sh ${real_src}/block-tests/tbfs-lib 0644 0 0 0\n")
# The tmpfs write/read-back checker of the swap scripts.
tovix_user_program(h_tmpfs_check SOURCES ${user_src}/swap/tmpfs_check.cpp)
string(APPEND real_mm_list "file bin/h_tmpfs_check ${TOVIX_USER_DIR}/h_tmpfs_check 0755 0 0 0\n")
file(GLOB real_mm_scripts CONFIGURE_DEPENDS ${real_src}/mm-tests/*.sh)
foreach(s IN LISTS real_mm_scripts)
    get_filename_component(name ${s} NAME)
    string(APPEND real_mm_list "file real/tests/${name} ${s} 0755 0 0 0\n")
endforeach()
file(CONFIGURE OUTPUT ${real_mm_dir}/real-mm.list CONTENT "${real_mm_list}" @ONLY)
set(TOVIX_REAL_MM_ARCHIVE ${real_mm_dir}/real-mm.cpio.gz)
tovix_newc_archive(real_mm_archive ${real_mm_dir}/real-mm.list ${TOVIX_REAL_MM_ARCHIVE} COMPRESS gzip)
add_dependencies(real_mm_archive user_real_programs_init user_t_pty user_h_tmpfs_check)
add_custom_target(real_mm ALL DEPENDS real_mm_archive ${real_mm_dir}/disk.img)

# The memory controller is on, with swap accounting, for the group the
# stress of 30-memcg-stress.sh runs in.
set(real_mm_append "${TOVIX_TEST_CONSOLE} cgroup_enable=memory swapaccount=1 memmap=256M$128M tbd.nr=1 tbd.phys=128M,256M tbd.image=/disk.img")
# Three times a quiet host's time or more (some 120 s on one processor,
# 180-260 s on four) and well above what a host loaded 2x over took
# (350-530 s on four).  Nearly all of it is the madvise stressor, alone
# as much as beside the others: each of its rounds (60) starts 8 threads
# that advise and msync a 4 MiB mapping page by page (some 16,000
# madvise and 16,000 msync calls a round, three advice calls in five
# refused at once as unknown kinds), all on the one mmap_sem.  The flag
# advice splits areas and takes it for writing, so most other calls
# queue behind a writer and sleep: a round costs some 23,000 context
# switches, 7,700 reschedule IPIs and 1,300 TLB shoot-down IPIs.  Under
# QEMU each hand-over (an IPI to a halted processor, its tick stopped
# and started again) costs far more than the advice itself.
foreach(variant "real.mm;1;400" "real.mm.smp4;4;900")
    list(GET variant 0 name)
    list(GET variant 1 smp)
    list(GET variant 2 limit)
    tovix_user_test(${name} LABEL real INITRD ${TOVIX_REAL_MM_ARCHIVE} APPEND "${real_mm_append}" TIMEOUT ${limit}
        EXTRA --init-verdict --smp ${smp} --memory 384M --tail 80 --expect-output " tbd0: p1 p2$"
              --reject-output "segfault at" --reject-output "Oops" --reject-output "WARNING: CPU"
              --reject-output "BUG: ")
endforeach()
