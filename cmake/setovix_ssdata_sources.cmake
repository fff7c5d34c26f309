# SETovix security server containers: bitmaps, hash and symbol tables, the
# SID table, the access vector table, conditional rules and MLS.  Portable:
# the host tests build them with -DTOVIX_HOST and feed them crafted images.
