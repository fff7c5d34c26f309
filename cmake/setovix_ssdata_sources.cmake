# SETovix security server containers: bitmaps, hash and symbol tables, the
# SID table, the access vector table, conditional rules and MLS.  Portable:
# the host tests build them with -DTOVIX_HOST and feed them crafted images.
list(APPEND TOVIX_PORTABLE_SOURCES
    security/setovix/ss/ebitmap.cpp
    security/setovix/ss/hashtab.cpp
    security/setovix/ss/symtab.cpp
    security/setovix/ss/sidtab.cpp
    security/setovix/ss/avtab.cpp
    security/setovix/ss/conditional.cpp
    security/setovix/ss/mls.cpp
)
