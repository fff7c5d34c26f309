# The persistent store: its core (dumps, zlib compression, read-out) and
# its filesystem.  The one backend lives with the error record store.
list(APPEND TOVIX_KERNEL_SOURCES
    fs/pstore/platform.cpp
    fs/pstore/inode.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/pstore/pstore_ktest.cpp
)
