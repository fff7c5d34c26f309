# The memory controller: its arithmetic on the host (in the main host
# program, whose library the parser's helpers live in), its kernel suite at
# one and four CPUs, and the user test of limits, reclaim and swap
# accounting.
