# The archives rootfs is filled from: the one built into both images, and
# the test RAM disks of the initramfs boots (declared with the kernel tests).

set(TOVIX_INITRAMFS_DIR ${CMAKE_BINARY_DIR}/initramfs)
file(MAKE_DIRECTORY ${TOVIX_INITRAMFS_DIR})

# ---- built in: "dev", "dev/console" and "root", gzip-compressed, linked
# into the init data between __initramfs_start and its size word.
tovix_newc_archive(initramfs_builtin ${CMAKE_SOURCE_DIR}/usr/initramfs_builtin.list
    ${TOVIX_INITRAMFS_DIR}/builtin.cpio.gz COMPRESS gzip)
set(TOVIX_INITRAMFS_BUILTIN ${TOVIX_INITRAMFS_DIR}/builtin.cpio.gz)
configure_file(${CMAKE_SOURCE_DIR}/usr/initramfs_data.S.in ${TOVIX_INITRAMFS_DIR}/initramfs_data.S @ONLY)
set_source_files_properties(${TOVIX_INITRAMFS_DIR}/initramfs_data.S PROPERTIES
    GENERATED TRUE OBJECT_DEPENDS ${TOVIX_INITRAMFS_BUILTIN})
list(APPEND TOVIX_KERNEL_SOURCES ${TOVIX_INITRAMFS_DIR}/initramfs_data.S)
