# ---- The kernel library's associative arrays, flexible arrays and text
# search, all portable and run in the host tests too.
list(APPEND TOVIX_PORTABLE_SOURCES
    lib/assoc_array.cpp
    lib/flex_array.cpp
    lib/textsearch.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/assoc_array_test.cpp
    tests/host/flex_array_test.cpp
    tests/host/textsearch_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/lib/assoc_array_ktest.cpp
    tests/kernel/lib/flex_array_ktest.cpp
    tests/kernel/lib/textsearch_ktest.cpp
)
