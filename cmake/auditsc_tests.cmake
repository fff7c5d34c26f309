# ---- System-call audit contexts: the "auditsc" kernel suite, on one CPU
# and on four.
foreach(variant "kernel.auditsc;1" "kernel.auditsc-smp4;4")
    list(GET variant 0 name)
    list(GET variant 1 smp)
    tovix_boot_test(${name} SMP ${smp} APPEND "${TOVIX_TEST_CONSOLE} ktest=auditsc")
endforeach()
