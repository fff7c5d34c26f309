# The disk suite on the test block driver: disk 0 starts as a copy of an
# MBR image with an extended partition (tools/mkdiskimg), carried in the
# RAM disk of the boot.  One boot serves bios straight from make_request on
# one CPU; the other goes through a request_fn queue on four.
set(disk_dir ${TOVIX_INITRAMFS_DIR}/disk)
file(MAKE_DIRECTORY ${disk_dir})
# Beside it, GPT images whose headers lie about their entry array, for the
# suite to copy onto a disk of their size and scan.
set(disk_images_list "dir disk 0755 0 0 0\n")
foreach(img mbr-extended gpt-wrapped-count gpt-array-past-end)
    add_custom_command(OUTPUT ${disk_dir}/${img}.img
        COMMAND $<TARGET_FILE:mkdiskimg> ${img} ${disk_dir}/${img}.img
        DEPENDS mkdiskimg)
    string(APPEND disk_images_list "file disk/${img}.img ${disk_dir}/${img}.img 0644 0 0 0\n")
endforeach()
file(WRITE ${disk_dir}/disk_images.list "${disk_images_list}")
tovix_newc_archive(disk_test_archive ${disk_dir}/disk_images.list ${disk_dir}/disk_images.cpio.gz COMPRESS gzip)
add_custom_target(disk_test_initrd ALL DEPENDS disk_test_archive)

set(disk_append "tbd.nr=2 tbd.size_mb=4 tbd.image=/disk/mbr-extended.img ktest=disk")
tovix_boot_test(kernel.disk INITRD ${disk_dir}/disk_images.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} ${disk_append} tbd.mode=bio"
    EXPECT " tbd0: p1 p2 p3 < p5 p6 >")
tovix_boot_test(kernel.disk-smp4 SMP 4 INITRD ${disk_dir}/disk_images.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} ${disk_append} tbd.mode=sq"
    EXPECT " tbd0: p1 p2 p3 < p5 p6 >")
