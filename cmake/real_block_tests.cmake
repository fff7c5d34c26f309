# The real programs on block devices: the real-programs archive (cmake/
# real-programs.cmake) with the scripts of usr/real-programs/block-tests in
# place of its own, and /disk.img, a 64 MiB MBR image whose first partition
# holds an empty tbfs (/disk1k.img: the same with 1 KiB blocks).  Disk 0 of
# the test block driver starts as a copy of one (disk 1 stays blank); the scripts read the partition table with
# busybox, move raw bytes with dd and run stress-ng's file and device
# stressors in a tbfs mount.  Included after real-programs.cmake, whose
# archive list it reuses.
set(real_block_dir ${TOVIX_USER_DIR}/real-block)
file(MAKE_DIRECTORY ${real_block_dir})
add_custom_command(OUTPUT ${real_block_dir}/disk.img
    COMMAND $<TARGET_FILE:mkdiskimg> --format tbfs mbr-64m ${real_block_dir}/disk.img
    DEPENDS mkdiskimg)
# The same disk with a tbfs of 1 KiB blocks: four buffers a page.
add_custom_command(OUTPUT ${real_block_dir}/disk1k.img
    COMMAND $<TARGET_FILE:mkdiskimg> --format tbfs1k mbr-64m ${real_block_dir}/disk1k.img
    DEPENDS mkdiskimg)

string(REGEX REPLACE "file real/tests/[^\n]*\n" "" real_block_list "${real_list}")
string(APPEND real_block_list "file disk.img ${real_block_dir}/disk.img 0644 0 0 0\n")
string(APPEND real_block_list "file real/tbfs-lib.sh ${real_src}/block-tests/tbfs-lib 0644 0 0 0\n")
string(APPEND real_block_list "file disk1k.img ${real_block_dir}/disk1k.img 0644 0 0 0\n")
file(GLOB real_block_scripts CONFIGURE_DEPENDS ${real_src}/block-tests/*.sh)
foreach(s IN LISTS real_block_scripts)
    get_filename_component(name ${s} NAME)
    string(APPEND real_block_list "file real/tests/${name} ${s} 0755 0 0 0\n")
endforeach()
file(CONFIGURE OUTPUT ${real_block_dir}/real-block.list CONTENT "${real_block_list}" @ONLY)
set(TOVIX_REAL_BLOCK_ARCHIVE ${real_block_dir}/real-block.cpio.gz)
tovix_newc_archive(real_block_archive ${real_block_dir}/real-block.list ${TOVIX_REAL_BLOCK_ARCHIVE}
    COMPRESS gzip)
add_dependencies(real_block_archive user_real_programs_init user_t_pty)
add_custom_target(real_block ALL DEPENDS real_block_archive)

# tbd.size_mb matches the images; the driver's pages are taken at boot, two
# disks of 64 MiB beside the archive's own copies of the images.  4 KiB
# blocks on one processor and on four; 1 KiB blocks on four.
foreach(variant "real.block;1;disk.img" "real.block.smp4;4;disk.img" "real.block.1k-smp4;4;disk1k.img")
    list(GET variant 0 name)
    list(GET variant 1 smp)
    list(GET variant 2 image)
    set(real_block_append "${TOVIX_TEST_CONSOLE} tbd.nr=2 tbd.size_mb=64 tbd.image=/${image} tbd.wcache=1")
    tovix_user_test(${name} LABEL real INITRD ${TOVIX_REAL_BLOCK_ARCHIVE} APPEND "${real_block_append}"
        EXTRA --init-verdict --smp ${smp} --memory 512M --tail 80 --expect-output " tbd0: p1 p2$"
              --reject-output "segfault at" --reject-output "Oops" --reject-output "WARNING: CPU"
              --reject-output "BUG: ")
endforeach()
