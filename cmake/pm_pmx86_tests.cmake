# Suspend to RAM on the machine: the "acpi_sleep" suite enters S3 through
# the low-level entry with one CPU online, and the runner wakes the guest
# three seconds after it saw it suspended.  "acpi_sleep=s3_beep" makes the
# wake-up code sound its pattern, so that path runs too, and the suite
# checks the header carried the flag.
tovix_boot_test(kernel.acpi_sleep SMP 1
    APPEND "${TOVIX_TEST_CONSOLE} acpi_sleep=s3_beep ktest=acpi_sleep"
    RUNNER_ARGS --wake-after 3
    EXPECT "acpi_sleep: back from S3"
           "ACPI: Preparing to enter system sleep state S3"
           "ACPI: Low-level resume complete"
           "ACPI: Waking up from system sleep state S3"
    REJECT "BUG" "Oops" "general protection")
