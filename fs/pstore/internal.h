// Between the store's two halves: platform.cpp (registration, dumps,
// compression, read-out) and inode.cpp (the filesystem and its files).
#pragma once

#include <tovix/pstore.h>

struct kobject;

extern "C" {

extern struct pstore_info *psinfo;
extern struct kobject *pstore_kobj;
// The staging buffer's size (0 without one) and the dumps so far.
extern size_t big_oops_buf_sz;
extern int oopscount;

// How much log text one dump saves ("kmsg_bytes=" mount option).
void pstore_set_kmsg_bytes(int bytes);
bool pstore_is_mounted(void);
// Reads every record of the backend into files; quiet: a record that is
// there already is no failure.
void pstore_get_records(int quiet);
// 0, -EEXIST (a file of that type, id and backend exists), -ENOMEM.
int pstore_mkfile(enum pstore_type_id type, const char *psname, u64 id, int count, const char *data,
                  bool compressed, size_t size, struct timespec time, struct pstore_info *psi);

} // extern "C"
