# ---- Control groups in the kernel: css_set sharing and freeing with the
# populated counts, the sibling walk past a released css, a move into the
# own group, the teardown stages; on one CPU and four.
set(cgroup_append "${TOVIX_TEST_CONSOLE} ktest=cgroup")
tovix_boot_test(kernel.cgroup APPEND "${cgroup_append}")
tovix_boot_test(kernel.cgroup-smp4 SMP 4 APPEND "${cgroup_append}")
