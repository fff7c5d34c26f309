# Persistent-store boots.  The suites' own in-memory backend is the one
# backend where no error record store is present; the choice of backend
# is checked where acpi-erst is there to be refused.
tovix_boot_test(kernel.pstore
    APPEND "${TOVIX_TEST_CONSOLE} ktest=pstore"
    EXPECT "pstore: Registered ktest as persistent store backend")
tovix_boot_test(kernel.pstore.update
    APPEND "${TOVIX_TEST_CONSOLE} pstore.update_ms=20 ktest=pstore_update")
tovix_boot_test(kernel.pstore.backend_choice
    APPEND "${TOVIX_TEST_CONSOLE} pstore.backend=x ktest=pstore_backend_choice"
    QEMU "-object memory-backend-file,id=erstnvram,mem-path=${CMAKE_BINARY_DIR}/apei/erst-choice.bin,size=0x10000,share=on"
         "-device acpi-erst,memdev=erstnvram"
    EXPECT "ERST: Error Record Serialization Table \\(ERST\\) support is initialized\\."
    REJECT "pstore: Registered" "ERST: Could not register")
