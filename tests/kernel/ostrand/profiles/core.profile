# The core suite's compiled profile: read back by the kernel's unpacker.
profile /t/blob complain {
    /etc/** r,
}
