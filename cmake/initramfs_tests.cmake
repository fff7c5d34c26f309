# Boots with a test RAM disk: rootfs filled from it, checked by the
# "initramfs" suite.  The RAM disks are made from the generator's
# uncompressed archives by tests/initramfs/mkinitrd.py.

set(rd ${TOVIX_INITRAMFS_DIR})
set(mkinitrd ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/initramfs/mkinitrd.py)
foreach(list tree-a tree-b before victim)
    tovix_newc_archive(initramfs_${list} ${CMAKE_SOURCE_DIR}/tests/initramfs/${list}.list ${rd}/${list}.cpio
        COMPRESS none)
endforeach()
set(rd_images)

# The test tree: an uncompressed archive, NUL padding, and
# a gzip-compressed second archive; then the whole of that in one stream of
# each other method (the second archive follows the padding inside it).
add_custom_command(OUTPUT ${rd}/tree-none.img
    COMMAND ${mkinitrd} join ${rd}/tree-none.img ${rd}/tree-a.cpio pad:512 gzip:${rd}/tree-b.cpio
    DEPENDS ${rd}/tree-a.cpio ${rd}/tree-b.cpio initramfs_tree-a initramfs_tree-b
            ${CMAKE_SOURCE_DIR}/tests/initramfs/mkinitrd.py)
list(APPEND rd_images ${rd}/tree-none.img)
foreach(method xz lzma lzo lz4)
    add_custom_command(OUTPUT ${rd}/tree-${method}.img
        COMMAND ${mkinitrd} join --compress ${method} ${rd}/tree-${method}.img ${rd}/tree-a.cpio pad:512
                ${rd}/tree-b.cpio
        DEPENDS ${rd}/tree-a.cpio ${rd}/tree-b.cpio initramfs_tree-a initramfs_tree-b
                ${CMAKE_SOURCE_DIR}/tests/initramfs/mkinitrd.py)
    list(APPEND rd_images ${rd}/tree-${method}.img)
endforeach()

# Damaged RAM disks: an intact archive, then the broken one; the message
# each must give.
set(damage_cases
    "truncated-header|truncated archive"
    "truncated-name|truncated archive"
    "truncated-body|truncated archive"
    "odc-magic|incorrect cpio method used: use -H newc option"
    "crc-magic|no cpio magic"
    "unterminated-name|broken name"
    "gzip-garbage|decompressor failed"
    "junk-after-gzip|junk in compressed archive"
    "bzip2|compression method bzip2 not configured")
foreach(c IN LISTS damage_cases)
    string(REPLACE "|" ";" c "${c}")
    list(GET c 0 case)
    add_custom_command(OUTPUT ${rd}/damaged-${case}.img
        COMMAND ${mkinitrd} damage ${case} ${rd}/before.cpio ${rd}/victim.cpio ${rd}/damaged-${case}.img
        DEPENDS ${rd}/before.cpio ${rd}/victim.cpio initramfs_before initramfs_victim
                ${CMAKE_SOURCE_DIR}/tests/initramfs/mkinitrd.py)
    list(APPEND rd_images ${rd}/damaged-${case}.img)
endforeach()
add_custom_target(initramfs_test_images ALL DEPENDS ${rd_images})

# One boot per form of the tree.  The lz4 boot keeps the RAM disk's pages.
foreach(method none xz lzma lzo lz4)
    set(extra "")
    if(method STREQUAL "lz4")
        set(extra " retain_initrd")
    endif()
    tovix_boot_test(kernel.initramfs.tree-${method} INITRD ${rd}/tree-${method}.img
        APPEND "${TOVIX_TEST_CONSOLE} ktest.initramfs_tree${extra} ktest=initramfs"
        EXPECT "Unpacking initramfs\\.\\.\\.\n")
endforeach()
# One boot per damage: the message at emergency level, start-up goes on.
foreach(c IN LISTS damage_cases)
    string(REPLACE "|" ";" c "${c}")
    list(GET c 0 case)
    list(GET c 1 text)
    tovix_boot_test(kernel.initramfs.damaged-${case} INITRD ${rd}/damaged-${case}.img
        APPEND "${TOVIX_TEST_CONSOLE} ktest.initramfs_damaged ktest=initramfs"
        EXPECT "Initramfs unpacking failed: ${text}\n")
endforeach()
# The RAM-disk loader's remains under "noinitrd" (kernel.all has them without).
tovix_boot_test(kernel.initramfs.noinitrd APPEND "${TOVIX_TEST_CONSOLE} noinitrd ktest=initrd_load")
# "rootfstype=" without tmpfs: the same tree on ramfs.
tovix_boot_test(kernel.initramfs.rootfs-ramfs INITRD ${rd}/tree-none.img
    APPEND "${TOVIX_TEST_CONSOLE} rootfstype=ramfs ktest.rootfs_ramfs ktest.initramfs_tree ktest=initramfs")
