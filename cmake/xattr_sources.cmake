# Extended attributes: the system calls, the permission rules and VFS
# calls in front of the filesystems' operations, and the access control
# lists' stored form (portable: the host tests parse crafted values).
list(APPEND TOVIX_KERNEL_SOURCES
    fs/xattr_vfs.cpp
    fs/xattr_syscalls.cpp
)
list(APPEND TOVIX_PORTABLE_SOURCES
    fs/posix_acl_xattr.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/posix_acl_xattr_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/fs/xattr_ktest.cpp
)
# tbfs (test images) keeps every name space and the lists in one block
# per inode.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/block/tbfs/tbfs_xattr.cpp
)
