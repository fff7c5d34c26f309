# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# Register maps: the core, the caches and the debugfs texts are portable
# (the host tests drive them over a bus of their own); the debugfs files
# themselves are the image's only.
list(APPEND TOVIX_PORTABLE_SOURCES
    drivers/base/regmap/regmap.cpp
    drivers/base/regmap/regcache.cpp
    drivers/base/regmap/regcache-rbtree.cpp
    drivers/base/regmap/regcache-lzo.cpp
    drivers/base/regmap/regcache-flat.cpp
    drivers/base/regmap/regmap-debugfs-text.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/base/regmap/regmap-debugfs.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/regmap.h)
# Host tests of the core and the caches over a logging bus.
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/regmap/regmap_test.cpp
    tests/host/regmap/regmap_host_standins.cpp
)
# The suite plat_regmap (test image; run in the platform boot).
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/plat/regmap_ktest.cpp)
