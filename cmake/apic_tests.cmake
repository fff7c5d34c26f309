# The local APIC on short boots of the apic suite, one per way the command
# line can set it up.  The default boot chooses the flat driver, switches
# the boot CPU to APIC mode with QEMU's one I/O APIC and keeps IPI
# shortcuts off; no firmware table swaps the driver.  "nolapic" and
# "disableapic" fall back to the no-op driver with the 8259 and its tick;
# an unknown "apic=" word is refused with its warning; "apic=debug" makes
# the error vector print (the suite checks which); "apic=bigsmp" names
# the driver on the command line (with IPI shortcuts turned on).
set(apic_default_lines
    "Using APIC driver default"
    "Enabling APIC mode:  Flat.  Using 1 I/O APICs"
    "Using IPI No-Shortcut mode")

tovix_boot_test(kernel.apic.default
    APPEND "${TOVIX_TEST_CONSOLE} ktest=apic"
    EXPECT ${apic_default_lines}
    REJECT "Switched to APIC driver" "switched to apic NOOP")
tovix_boot_test(kernel.apic.debug
    APPEND "${TOVIX_TEST_CONSOLE} apic=debug ktest=apic"
    EXPECT ${apic_default_lines} "APIC error on CPU0: 60 : Send illegal vector : Received illegal vector"
    REJECT "Switched to APIC driver" "APIC Verbosity level")
tovix_boot_test(kernel.apic.bogus
    APPEND "${TOVIX_TEST_CONSOLE} apic=bogus ktest=apic"
    EXPECT "APIC Verbosity level bogus not recognised use apic=verbose or apic=debug"
           ${apic_default_lines}
    REJECT "APIC error on CPU")
foreach(opt nolapic disableapic)
    tovix_boot_test(kernel.apic.${opt}
        APPEND "${TOVIX_TEST_CONSOLE} ${opt} ktest=apic"
        EXPECT "APIC: disable apic facility" "APIC: switched to apic NOOP" "smpboot: SMP disabled"
        REJECT "Enabling APIC mode" "spurious APIC interrupt")
endforeach()
# Without a local APIC, four CPUs listed still run as one: no secondary is
# started.
tovix_boot_test(kernel.apic.nolapic-smp4 SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} nolapic ktest=apic"
    EXPECT "APIC: switched to apic NOOP" "smpboot: SMP disabled"
    REJECT "Booting Node 0 Processor" "spurious APIC interrupt")
tovix_boot_test(kernel.apic.bigsmp
    APPEND "${TOVIX_TEST_CONSOLE} apic=bigsmp no_ipi_broadcast=0 ktest=boot"
    EXPECT "Using APIC driver bigsmp" "Enabling APIC mode:  Physflat.  Using 1 I/O APICs"
           "Using IPI Broadcast mode" "Using IPI Shortcut mode"
    REJECT "Using APIC driver default")
