# ---- The crypto API: the algorithm registry, templates and spawns, the
# algorithm manager, the scatterlist walks, the algorithm types, the
# IV generators, the kernel's random generator and /proc/crypto.
# Portable: constant-time comparison, counter and XOR helpers, the
# manager's name parser and the walks, which the host tests run over fake
# scatterlists.
list(APPEND TOVIX_PORTABLE_SOURCES
    crypto/memneq.cpp
    crypto/algapi_lib.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    crypto/api.cpp
    crypto/algapi.cpp
    crypto/cipher.cpp
    crypto/compress.cpp
    crypto/algboss.cpp
    crypto/crypto_wq.cpp
    crypto/blkcipher.cpp
    crypto/ablkcipher.cpp
    crypto/aead.cpp
    crypto/shash.cpp
    crypto/ahash.cpp
    crypto/pcompress.cpp
    crypto/rng.cpp
    crypto/proc.cpp
    crypto/chainiv.cpp
    crypto/eseqiv.cpp
)
list(APPEND TOVIX_PORTABLE_SOURCES
    crypto/algboss_parse.cpp
    crypto/scatterwalk.cpp
    crypto/blkcipher_walk.cpp
    crypto/ablkcipher_walk.cpp
    crypto/hash_walk.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/crypto_api_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/crypto/crypto_ktest.cpp
)
