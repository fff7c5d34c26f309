# ---- Memory types and device mappings (tests/kernel/mm/pat_ktest.cpp)
# A page reserved by "memmap=" puts a hole just before RAM, which a
# reservation across it must find.  The same cases run once with the PAT
# and once without ("nopat"), where nothing is tracked.
set(pat_hole "memmap=8K$0x3000000")
tovix_boot_test(kernel.mm.pat
    APPEND "${TOVIX_TEST_CONSOLE} ${pat_hole} ktest=pat"
    EXPECT "x86 PAT enabled: cpu 0, old 0x[0-9a-f]+, new 0x7010600070106")
tovix_boot_test(kernel.mm.pat.nopat
    APPEND "${TOVIX_TEST_CONSOLE} nopat ${pat_hole} ktest=pat"
    EXPECT "PAT support disabled\\."
    REJECT "x86 PAT enabled")
