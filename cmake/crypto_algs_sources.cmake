# The crypto API's built-in algorithms and the self-test table: portable
# code, in the image and in the host tests (cmake/crypto_tests.cmake).  The
# "lzo" compressor calls the lzo2 library the image already links for the
# decompressors.
list(APPEND TOVIX_PORTABLE_SOURCES
    crypto/aes_generic.cpp
    crypto/md5.cpp
    crypto/sha1_generic.cpp
    crypto/lzo.cpp
    crypto/testmgr_table.cpp
)
# The self-test procedures drive transforms through the whole API.
list(APPEND TOVIX_KERNEL_SOURCES
    crypto/testmgr.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/crypto_aes_test.cpp
    tests/host/crypto_hash_test.cpp
    tests/host/crypto_lzo_test.cpp
    tests/host/crypto_testmgr_test.cpp
)
list(APPEND TOVIX_HOST_SUPPORT_SOURCES
    tests/host/support/crypto_host.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/crypto/algs_ktest.cpp
    tests/kernel/crypto/demand_ktest.cpp
    bench/crypto_bench.cpp
)
