# SETovix hooks of superblocks and mount options, inodes and extended
# attributes, open files and memory mappings.
list(APPEND TOVIX_KERNEL_SOURCES
    security/setovix/hooks_sb.cpp
    security/setovix/hooks_inode.cpp
    security/setovix/hooks_file.cpp
)
# The "setovix_fs" kernel suite, in the kernel.setovix boots only.
list(APPEND TOVIX_SETOVIX_SUITES setovix_fs)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/setovix/fs_ktest.cpp
)
