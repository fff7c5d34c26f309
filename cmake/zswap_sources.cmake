# Compressed swap: the frontswap hooks, zswap and its zbud pool, with the
# "zswap" and "zbud" suites.
list(APPEND TOVIX_KERNEL_SOURCES
    mm/frontswap.cpp
    mm/zbud.cpp
    mm/zswap.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/mm/zbud_ktest.cpp
    tests/kernel/mm/zswap_ktest.cpp
)
