# IPsec policy tests: host tests of selector matching and the hashes, the
# "xfrm_pol" kernel suite (in the ktest=all boots), and the user program of
# the policy socket options and settings.
