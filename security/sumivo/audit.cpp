// Sumivo: the audit records (scaffold until the record texts can be built).
#include "audit.h"

#include <tovix/poll.h>

char *sumivo_print_bprm(struct tovix_binprm *, struct sumivo_page_dump *) { return nullptr; } // SCAFFOLD
char *sumivo_init_log(struct sumivo_request_info *, int, const char *, va_list) { return nullptr; } // SCAFFOLD
void sumivo_write_log2(struct sumivo_request_info *, int, const char *, va_list) {} // SCAFFOLD
void sumivo_write_log(struct sumivo_request_info *, const char *, ...) {} // SCAFFOLD
void sumivo_read_log(struct sumivo_io_buffer *) {} // SCAFFOLD
unsigned int sumivo_poll_log(struct file *, struct poll_table_struct *) { return 0; } // SCAFFOLD
