# DCB configuration from user space (tests added below).
