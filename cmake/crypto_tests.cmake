# The host tests of the "lzo" glue run against the host's lzo2, the same
# library the image links for i386 (lzop, which the decompressor samples
# need, brings it).
if(TOVIX_HOST_TESTS)
    find_library(TOVIX_HOST_LZO2 NAMES lzo2 liblzo2.so.2 REQUIRED)
    target_link_libraries(host_tests PRIVATE ${TOVIX_HOST_LZO2})
endif()

# The built-in algorithms through the API, on one CPU and on four; their
# self-tests ran at start-up and none may have failed (only the generator,
# which has no test, says anything).
foreach(variant "kernel.crypto_algs;1" "kernel.crypto_algs-smp4;4")
    list(GET variant 0 name)
    list(GET variant 1 smp)
    tovix_boot_test(${name} SMP ${smp} APPEND "${TOVIX_TEST_CONSOLE} ktest=crypto_algs,crypto_fips"
        EXPECT "alg: No test for stdrng \\(krng\\)"
        REJECT "alg: [a-z]+: " "testmgr: ")
endforeach()

# FIPS mode: the tests of the algorithms FIPS allows pass and say so; md5's
# entry is not allowed, so md5 stays untested and cannot be had.
tovix_boot_test(kernel.crypto_algs-fips APPEND "${TOVIX_TEST_CONSOLE} fips=1 ktest=crypto_fips"
    EXPECT "fips mode: enabled" "alg: self-tests for aes-generic \\(aes\\) passed"
        "alg: self-tests for sha1-generic \\(sha1\\) passed" "alg: self-tests for lzo-generic \\(lzo\\) passed"
    REJECT "alg: [a-z]+: " "testmgr: ")

# A keyed hash that gets its vectors wrong fails its test, says where, and
# is never handed out; so is a CRC32C whose digests are right but whose
# descriptor holds the register in another form.
# On one CPU and on four.
foreach(variant "kernel.crypto_algs-broken;1" "kernel.crypto_algs-broken-smp4;4")
    list(GET variant 0 name)
    list(GET variant 1 smp)
    tovix_boot_test(${name} SMP ${smp} APPEND "${TOVIX_TEST_CONSOLE} ktest=crypto_algs_broken"
        EXPECT "alg: hash: Test 1 failed for hmac-sha1-ktest-broken" "alg: hash: Test 1 failed for sha1-ktest-broken"
            "alg: crc32c: Test failed for crc32c-ktest-inverted: 0")
endforeach()

# A broken "sha1" fails its test and is never found, sha1-generic is;
# /proc/crypto lists it as untested.  In FIPS mode the same failure stops
# the system.
tovix_boot_test(kernel.crypto_algs-broken-sha1 APPEND "${TOVIX_TEST_CONSOLE} ktest=crypto_fips_broken"
    EXPECT "alg: hash: Test 1 failed for sha1-ktest-broken")
add_test(NAME kernel.crypto_algs-fips-broken
    COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout ${TOVIX_QEMU_LIMIT} --expect-status 37
            --append "${TOVIX_TEST_CONSOLE} ktest.panic_exit fips=1 ktest=crypto_fips_broken"
            --expect-output "fips mode: enabled"
            --expect-output "Kernel panic - not syncing: sha1-ktest-broken: sha1 alg self test failed in fips mode!")
set_tests_properties(kernel.crypto_algs-fips-broken PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})
