# CPU hotplug under load: CPUs 1-3 go offline and come back 100 times
# while busy loops and fork/exec/pipe/file work run (the script is
# usr/real-programs/tests/hotplug-load.sh, alone in its boot).
tovix_user_test(real.hotplug-load.smp4 LABEL real INITRD ${TOVIX_REAL_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} real_only=hotplug-load.sh real_verbose=1"
    EXTRA --init-verdict --smp 4 --memory 512M --tail 80 --reject-output "segfault at"
          --expect-output "real: ok hotplug-load.sh")
