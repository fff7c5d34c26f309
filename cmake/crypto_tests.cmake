# The host tests of the "lzo" glue run against the host's lzo2, the same
# library the image links for i386 (lzop, which the decompressor samples
# need, brings it).
if(TOVIX_HOST_TESTS)
    find_library(TOVIX_HOST_LZO2 NAMES lzo2 liblzo2.so.2 REQUIRED)
    target_link_libraries(host_tests PRIVATE ${TOVIX_HOST_LZO2})
endif()
