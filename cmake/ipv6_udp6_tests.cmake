# ---- UDP over IPv6 on the host: the secondary-chain hash of mapped
# addresses against IPv4's, the local-address overlap table, and the
# receive checksum set-up over UDP-Lite coverages (its own program).
