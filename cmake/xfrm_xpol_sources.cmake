# IPsec policies: the flow cache, the policy database with per-socket
# policies, output bundles and the per-family policy operations, security
# paths and the input check, the net.core settings and table allocation.
list(APPEND TOVIX_KERNEL_SOURCES
    net/xfrm/flow_cache.cpp
    net/xfrm/xfrm_hash.cpp
    net/xfrm/xfrm_hash_alloc.cpp
    net/xfrm/xfrm_policy.cpp
    net/xfrm/xfrm_policy_output.cpp
    net/xfrm/xfrm_policy_input.cpp
    net/xfrm/xfrm_policy_net.cpp
    net/xfrm/xfrm_sysctl.cpp
)
# The "xfrm_pol" kernel suite (in the ktest=all boots; alone: ktest=xfrm_pol).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/xfrm/pol_ktest.cpp
)
