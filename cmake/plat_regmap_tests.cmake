# Tests of this area.
# Register maps in the platform boot: the test bus of module regmap_test
# (a register file in memory, every transfer logged, asynchronous writes
# completed later from softirq context) under suite plat_regmap.
tovix_module(regmap_test IMAGE vmtovix-test DIR ${TOVIX_PLAT_MODULE_DIR}
    SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/regmap_test.cpp)
list(APPEND TOVIX_PLAT_MODULES regmap_test)
list(APPEND TOVIX_PLAT_SUITES plat_regmap)
math(EXPR TOVIX_PLAT_CASES "${TOVIX_PLAT_CASES} + 4")
