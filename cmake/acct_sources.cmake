# Process accounting: acct(2), the record of an ended process and its
# file's free-space pause; the record's number encodings are portable
# (the host tests check them against the values the tools decode).
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/acct.cpp
)
list(APPEND TOVIX_PORTABLE_SOURCES
    kernel/acct_encode.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/acct_encode_test.cpp
)
