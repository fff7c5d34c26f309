# Tests of this area.
# Pin control and generic PHYs in the platform boot: the suites
# plat_pinctrl (controllers, maps, handles, states, GPIO ranges, the map
# helpers, a probe deferred until its controller binds, the debugfs texts)
# and plat_phy (provider and consumer, the class, counts, runtime PM, the
# managed release), over the test modules pinctrl_test and phy_test.
list(APPEND TOVIX_PLAT_SUITES plat_pinctrl plat_phy)
math(EXPR TOVIX_PLAT_CASES "${TOVIX_PLAT_CASES} + 8 + 5")
tovix_module(pinctrl_test IMAGE vmtovix-test DIR ${TOVIX_PLAT_MODULE_DIR} SOURCES
    ${CMAKE_SOURCE_DIR}/tests/modules/pinctrl_test.cpp)
tovix_module(phy_test IMAGE vmtovix-test DIR ${TOVIX_PLAT_MODULE_DIR} SOURCES
    ${CMAKE_SOURCE_DIR}/tests/modules/phy_test.cpp)
list(APPEND TOVIX_PLAT_MODULES pinctrl_test phy_test)
