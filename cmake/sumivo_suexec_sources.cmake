# Sumivo program execution: the exec hooks, domain transitions and
# namespaces, transition controls and aggregators, the environment check.
list(APPEND TOVIX_KERNEL_SOURCES
    security/sumivo/domain.cpp
    security/sumivo/environ.cpp
)
