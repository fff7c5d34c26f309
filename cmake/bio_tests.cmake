# Bios through stacks of remapping drivers over tbd0 (a copy of the MBR
# image of the disk suite, whose p1 and p2 carry stacks too): straight
# from make_request on one CPU, through a request_fn queue on four.
set(bio_append "${TOVIX_TEST_CONSOLE} tbd.nr=1 tbd.size_mb=4 tbd.image=/disk/mbr-extended.img ktest=bio")
tovix_boot_test(kernel.bio INITRD ${disk_dir}/disk_images.cpio.gz APPEND "${bio_append} tbd.mode=bio")
tovix_boot_test(kernel.bio-smp4 SMP 4 INITRD ${disk_dir}/disk_images.cpio.gz APPEND "${bio_append} tbd.mode=sq")

# Direct I/O on tbfs files: the suite makes, formats and mounts its own
# disks of the test block driver.
set(dio_append "${TOVIX_TEST_CONSOLE} ktest=dio")
tovix_boot_test(kernel.dio APPEND "${dio_append} tbd.mode=bio")
tovix_boot_test(kernel.dio-smp4 SMP 4 APPEND "${dio_append} tbd.mode=sq")

# Buffer heads under tbfs, on disks the suite makes itself.
set(tbfs_buffer_append "${TOVIX_TEST_CONSOLE} ktest=tbfs_buffer")
tovix_boot_test(kernel.tbfs_buffer APPEND "${tbfs_buffer_append} tbd.mode=sq")
tovix_boot_test(kernel.tbfs_buffer-smp4 SMP 4 APPEND "${tbfs_buffer_append} tbd.mode=bio")
