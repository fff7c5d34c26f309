# The SETovix policy database: the image reader with its checks and
# indexes, the teardown and the writer.  Portable: the host tests read,
# write and refuse images with the same code.
list(APPEND TOVIX_PORTABLE_SOURCES
    security/setovix/ss/policydb.cpp
    security/setovix/ss/policydb_write.cpp
)
# The active policy's image for setovixfs "policy" (on the server's state).
list(APPEND TOVIX_KERNEL_SOURCES
    security/setovix/ss/policydb_active.cpp
)
# The "setovix_sspol" kernel suite: the active policy's image read and
# written back on the target (in the kernel.setovix boots).
list(APPEND TOVIX_SETOVIX_SUITES setovix_sspol)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/setovix/sspol_ktest.cpp
)
