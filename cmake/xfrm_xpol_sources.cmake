# IPsec policies: the flow cache, the policy database with per-socket
# policies, output bundles and the per-family policy operations, security
# paths and the input check, the net.core settings and table allocation.
list(APPEND TOVIX_KERNEL_SOURCES
)
