# IPsec states: the state database and key-manager interface, anti-replay,
# the type/mode/family registries and the input and output loops.
list(APPEND TOVIX_KERNEL_SOURCES
    net/xfrm/xfrm_replay.cpp
    net/xfrm/xfrm_state.cpp
    net/xfrm/xfrm_state_reg.cpp
    net/xfrm/xfrm_input.cpp
    net/xfrm/xfrm_output.cpp
)
# ---- The "xfrm_state" kernel suite (ktest=all and its four-CPU boot):
# registries, the state database with its key-manager calls, and the
# input and output loops on a test family of the suite's own.
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/xfrm/state_ktest.cpp)
# The test key manager lives in the test image, bound to the state
# database only after "km-register" is written to its debugfs file.
list(APPEND TOVIX_KTEST_SOURCES tests/modules/xfrm_test_km.cpp)
