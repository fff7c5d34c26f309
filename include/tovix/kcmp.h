// Comparing two processes' kernel objects without showing their addresses.
#pragma once

enum kcmp_type {
    KCMP_FILE = 0,
    KCMP_VM = 1,
    KCMP_FILES = 2,
    KCMP_FS = 3,
    KCMP_SIGHAND = 4,
    KCMP_IO = 5,
    KCMP_SYSVSEM = 6,
    KCMP_TYPES,
};

extern "C" {
// 0 same object, 1 first orders before second, 2 after; or an error.
long sys_kcmp(int pid1, int pid2, int type, unsigned long idx1, unsigned long idx2);
}
