// The control files and their I/O buffers.
#include "control.h"

#include <tovix/errno.h>

int sumivo_open_control(const u8, struct file *) { return -ENOSYS; } // SCAFFOLD
ssize_t sumivo_read_control(struct sumivo_io_buffer *, char __user *, const size_t) { return -ENOSYS; } // SCAFFOLD
ssize_t sumivo_write_control(struct sumivo_io_buffer *, const char __user *, const size_t) { return -ENOSYS; } // SCAFFOLD
unsigned int sumivo_poll_control(struct file *, struct poll_table_struct *) { return 0; } // SCAFFOLD
void sumivo_close_control(struct sumivo_io_buffer *) {} // SCAFFOLD
void sumivo_set_string(struct sumivo_io_buffer *, const char *) {} // SCAFFOLD
void sumivo_io_printf(struct sumivo_io_buffer *, const char *, ...) {} // SCAFFOLD
bool sumivo_flush(struct sumivo_io_buffer *) { return false; } // SCAFFOLD
bool sumivo_manager(void) { return false; } // SCAFFOLD
int sumivo_write_task(struct sumivo_acl_param *) { return -ENOSYS; } // SCAFFOLD
int sumivo_parse_policy(struct sumivo_io_buffer *, char *) { return -ENOSYS; } // SCAFFOLD
void sumivo_prepare_builtin(struct sumivo_io_buffer *, const u8, char *, size_t) {} // SCAFFOLD
