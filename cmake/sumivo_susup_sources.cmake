# Sumivo: the supervisor (learning, questions to a supervising program
# through "query") and the module's own audit log ("audit").
list(APPEND TOVIX_KERNEL_SOURCES
    security/sumivo/supervisor.cpp
    security/sumivo/audit.cpp
)
# The "sumivo_susup" kernel suite (kernel.sumivo boots): record texts,
# which requests are recorded, the audit quota's edge, the supervisor's
# answers by mode.  It counts the policy as loaded only while a case runs.
list(APPEND TOVIX_SUMIVO_SUITES sumivo_susup)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/sumivo/susup_ktest.cpp
)
