# File handles and the export operations, the helpers of stacked
# filesystems, and the character-set tables with the UTF conversions.
# The conversions are pure functions and run in the host tests.
list(APPEND TOVIX_PORTABLE_SOURCES
    fs/nls/nls_utf.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    fs/nls/nls_base.cpp
    fs/exportfs/expfs.cpp
    fs/fhandle.cpp
    fs/stack.cpp
    mm/shmem_export.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/nls_utf_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/fs/fhtest_fs.cpp
    tests/kernel/fs/exportfs_ktest.cpp
    tests/kernel/fs/fsstack_ktest.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/fs/nls_ktest.cpp
)
