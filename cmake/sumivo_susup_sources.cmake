# Sumivo: the supervisor (learning, questions to a supervising program
# through "query") and the module's own audit log ("audit").
list(APPEND TOVIX_KERNEL_SOURCES
    security/sumivo/supervisor.cpp
    security/sumivo/audit.cpp
)
