# IPsec state tests: replay windows, hashes and sorting on the host; the
# state database, registries and the input/output loops in the whole-suite
# boots, with the test key manager built into the test image.
