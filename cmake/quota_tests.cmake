# ---- Disk quota.  The test quota-file format, a module of its own
# identifier, built against the test image.
set(quota_mod_dir ${TOVIX_MODULE_DIR}/test)
tovix_module(quota_tfmt IMAGE vmtovix-test DIR ${quota_mod_dir} SUFFIX _test
    SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/quota_tfmt.cpp)
