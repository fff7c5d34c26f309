# Ostrand's first layer: profile records, the automata of policy blobs and
# the policy stream unpacker.  Portable: the host tests build them with
# -DTOVIX_HOST and feed them hostile streams.
list(APPEND TOVIX_PORTABLE_SOURCES
    security/ostrand/lib.cpp
    security/ostrand/match.cpp
    security/ostrand/perms.cpp
    security/ostrand/policy.cpp
    security/ostrand/policy_unpack.cpp
)
# Profile digests use the kernel's hash transforms; the host tests stand in
# for them and look at what would be hashed.
list(APPEND TOVIX_KERNEL_SOURCES
    security/ostrand/hash.cpp
)
