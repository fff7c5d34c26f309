# The attribute calls' suite in a boot of its own, and again on four
# processors, where a list is replaced under RCU-mode checks.
set(xattr_append "${TOVIX_TEST_CONSOLE} ktest=xattr,shmem_xattr")
tovix_boot_test(kernel.xattr APPEND "${xattr_append}")
tovix_boot_test(kernel.xattr-smp4 SMP 4 APPEND "${xattr_append}")
