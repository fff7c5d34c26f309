# IPsec glue tests: the handler chains, the IPv4 glue with UDP
# encapsulation, the IPv6 glue, Mobile IPv6 and the audit records, in the
# whole-suite boots, with the test transform types and modes built into
# the test image.
