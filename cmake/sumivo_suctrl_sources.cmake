# Sumivo's control files in securityfs "sumivo", the profile, stat and
# manager files, and the loader that activates the module.
list(APPEND TOVIX_KERNEL_SOURCES
    security/sumivo/control.cpp
    security/sumivo/profile.cpp
    security/sumivo/load_policy.cpp
)
