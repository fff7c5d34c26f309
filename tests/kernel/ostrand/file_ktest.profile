# Profiles of the Ostrand file suite (compiled at build time, embedded in
# the test image).  Every path lives below /ktf, which the suite makes.
profile /ktest/file {
    /ktf/r r,
    /ktf/rw rw,
    owner /ktf/own r,
    /ktf/dir/ r,
    /ktf/d/** w,
    audit /ktf/audited w,
    /ktf/audited r,
    quiet /ktf/quiet w,
    /ktf/quiet r,
    /ktf/app a,
    /ktf/map rm,
    /ktf/lock rk,
    /ktf/mv/src rw,
    /ktf/mv/dst w,
    /ktf/ln/target r,
    /ktf/ln/wtarget rwx,
    link /ktf/ln/pair -> /ktf/ln/target
    link /ktf/ln/lonely -> /ktf/ln/elsewhere
    link subset /ktf/ln/sub -> /ktf/ln/*target
    /ktf/ln/sub rw,
    link subset /ktf/ln/subok -> /ktf/ln/wtarget
    /ktf/ln/subok r,
    link subset /ktf/ln/subx -> /ktf/ln/wtarget
    /ktf/ln/subx rux,
}

# What the task moves to when its profile changes: reads of /ktf/rw are
# no longer granted.
profile /ktest/file2 {
    /ktf/r r,
}

profile /ktest/empty {
}

profile /ktest/empty-complain complain {
}

profile /ktest/kill kill {
    /ktf/r r,
}

# Deleted files refused by name: open files fall back to their holders.
profile /ktest/nodeleted paths= {
    /ktf/** rw,
}
