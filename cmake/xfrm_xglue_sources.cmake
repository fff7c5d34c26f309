# IPsec's per-family glue: IPv4 and IPv6 policy and state operations, the
# receive entries and ESP/AH/IPcomp handler chains, UDP encapsulation,
# Mobile IPv6 route optimisation and the audit records of IPsec events.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv4/xfrm4_input.cpp
    net/ipv4/xfrm4_policy.cpp
    net/ipv4/xfrm4_protocol.cpp
    net/ipv4/xfrm4_state.cpp
    net/ipv6/xfrm6_input.cpp
    net/ipv6/xfrm6_policy.cpp
    net/ipv6/xfrm6_protocol.cpp
    net/ipv6/xfrm6_state.cpp
    net/ipv6/mip6.cpp
    net/xfrm/xfrm_audit.cpp
)
# The handler chains, UDP encapsulation, flow keys, IPv6 order, the
# don't-fragment check, Mobile IPv6 and the audit records (xfrm_glue).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/xfrm/glue_ktest.cpp
)
# The test transform types and modes, in the test image for the suites
# (their init functions register them) and as modules for the sessions,
# which load them on request by their "xfrm-type-" and "xfrm-mode-" names.
list(APPEND TOVIX_KTEST_SOURCES
    tests/modules/xfrm_test_type.cpp
    tests/modules/xfrm_test_mode.cpp
)
