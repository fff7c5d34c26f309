# Sumivo policy text: the domain and exception policy writers and
# listings, conditions and groups.
list(APPEND TOVIX_KERNEL_SOURCES
    security/sumivo/policy_io.cpp
    security/sumivo/condition.cpp
    security/sumivo/group.cpp
)
# The "sumivo_pol" kernel suite (kernel.sumivo boots): the policy texts
# read back unchanged through the control files' write and read paths,
# merges, the domain lines' edge cases, refused lines, shared conditions
# and condition evaluation.  It creates a second namespace in its last
# case, after which every exception line carries its namespace.
list(APPEND TOVIX_SUMIVO_SUITES sumivo_pol)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/sumivo/pol_ktest.cpp
)
