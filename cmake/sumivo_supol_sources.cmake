# Sumivo policy text: the domain and exception policy writers and
# listings, conditions and groups.
list(APPEND TOVIX_KERNEL_SOURCES
    security/sumivo/policy_io.cpp
    security/sumivo/condition.cpp
    security/sumivo/group.cpp
)
