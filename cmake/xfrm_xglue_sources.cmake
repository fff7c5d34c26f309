# IPsec's per-family glue: IPv4 and IPv6 policy and state operations, the
# receive entries and ESP/AH/IPcomp handler chains, UDP encapsulation,
# Mobile IPv6 route optimisation and the audit records of IPsec events.
list(APPEND TOVIX_KERNEL_SOURCES
)
