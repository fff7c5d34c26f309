// The profile, stat and manager files.
#include "control.h"

#include <tovix/errno.h>

unsigned int sumivo_stat_updated[SUMIVO_MAX_POLICY_STAT];
unsigned int sumivo_stat_modified[SUMIVO_MAX_POLICY_STAT];
bool sumivo_manage_by_non_root;
const char *const sumivo_pref_keywords[SUMIVO_MAX_PREF] = {"max_audit_log", "max_learning_entry"};
const char *const sumivo_policy_headers[SUMIVO_MAX_POLICY_STAT] = {
    "update:", "violation in learning mode:", "violation in permissive mode:", "violation in enforcing mode:"};

void sumivo_update_stat(const u8) {} // SCAFFOLD
int sumivo_find_yesno(const char *, const char *) { return -1; } // SCAFFOLD
void sumivo_print_config(struct sumivo_io_buffer *, const u8) {} // SCAFFOLD
u8 sumivo_set_mode(const char *, u8 config) { return config; } // SCAFFOLD
int sumivo_write_profile(struct sumivo_io_buffer *) { return -ENOSYS; } // SCAFFOLD
void sumivo_read_profile(struct sumivo_io_buffer *) {} // SCAFFOLD
int sumivo_write_stat(struct sumivo_io_buffer *) { return -ENOSYS; } // SCAFFOLD
void sumivo_read_stat(struct sumivo_io_buffer *) {} // SCAFFOLD
int sumivo_write_manager(struct sumivo_io_buffer *) { return -ENOSYS; } // SCAFFOLD
void sumivo_read_manager(struct sumivo_io_buffer *) {} // SCAFFOLD
