// Sumivo's control files: the securityfs directory "sumivo", the per-open
// I/O buffer with its output queue and line buffer, the manager check,
// the profile, stat and manager files, and the loader that activates the
// module.
//
// Every read and write of a control file runs with the buffer's io_sem
// held and inside an SRCU read section of sumivo_ss; a listing handler
// queues its output with sumivo_set_string / sumivo_io_printf and stops
// when sumivo_flush says the reader's room is used up, to go on at the
// next read from the cursors of `head->r`.
#pragma once

#include "common.h"

// ---------------------------------------------------------------- the I/O buffer (control.cpp)

// Readies the buffer of a control file of kind `type` opened as `file`:
// 0, -ENOMEM.
int sumivo_open_control(const u8 type, struct file *file);
// One read of a control file: bytes copied, -ENOSYS, -EINTR.
ssize_t sumivo_read_control(struct sumivo_io_buffer *head, char __user *buffer, const size_t buffer_len);
// One write: buffer_len, or -ENOSYS, -EFAULT, -EINTR, -ENOMEM, -EPERM.
ssize_t sumivo_write_control(struct sumivo_io_buffer *head, const char __user *buffer, const size_t buffer_len);
// The poll answer of a control file.
unsigned int sumivo_poll_control(struct file *file, struct poll_table_struct *wait);
// The release of a control file.
void sumivo_close_control(struct sumivo_io_buffer *head);

// Queues a string for the reader (at most 64 queued) and tries to deliver.
void sumivo_set_string(struct sumivo_io_buffer *head, const char *string);
// Formats into the read buffer after what is queued there, and queues it.
void sumivo_io_printf(struct sumivo_io_buffer *head, const char *fmt, ...) __printf(2, 3);
// Delivers queued strings to the reader: true when none is left.
bool sumivo_flush(struct sumivo_io_buffer *head);

// Walks the list `head` from a listing's cursor `pos` (a list_head pointer
// of the read state, NULL at the start).  `pos` rests on the element not
// yet printed: a body that begins with `if (!sumivo_flush(h)) return;`
// resumes at the next read exactly where the reader stopped.  Inside the
// SRCU read section of sumivo_ss.
#define list_for_each_cookie(pos, head)                                 \
    if (!(pos))                                                         \
        (pos) = srcu_dereference((head)->next, &sumivo_ss);             \
    for (; (pos) != (head); (pos) = srcu_dereference((pos)->next, &sumivo_ss))

// One complete, normalised line for head's file: takes "delete " and, for
// "exception_policy" and "profile", the namespace prefix off, and runs the
// file's write handler on the rest (moved to the start of write_buf).
int sumivo_parse_policy(struct sumivo_io_buffer *head, char *line);
// A buffer of file kind `type` that belongs to no open file (the built-in
// policy): write handler only, lines in line_buf of `size` bytes.
void sumivo_prepare_builtin(struct sumivo_io_buffer *head, const u8 type, char *line_buf, size_t size);

// Whether the current task may change policy (always before the policy is
// loaded); a refusal is logged.
bool sumivo_manager(void);

// "task manual_domain_transition DOMAIN" (after "task "): adds or deletes
// the entry on param->list.  0, -EINVAL, -ENOMEM, -ENOENT.
int sumivo_write_task(struct sumivo_acl_param *param);

// ---------------------------------------------------------------- profile, stat, manager (profile.cpp)

extern unsigned int sumivo_stat_updated[SUMIVO_MAX_POLICY_STAT];
extern unsigned int sumivo_stat_modified[SUMIVO_MAX_POLICY_STAT]; // seconds since 1970, 0 never
extern bool sumivo_manage_by_non_root;

// Counts one event of a statistic (SUMIVO_STAT_*) and stamps its time.
void sumivo_update_stat(const u8 index);
// 1 when "keyword=yes" is in string, 0 for "keyword=no", else -1.
int sumivo_find_yesno(const char *string, const char *keyword);
// "={ mode=... grant_log=... reject_log=... }\n" of a config byte.
void sumivo_print_config(struct sumivo_io_buffer *head, const u8 config);
// A config byte changed by a value text ("use_default", mode words and
// the two log switches), starting from `config`.
u8 sumivo_set_mode(const char *value, u8 config);
// The handlers of the three files.
int sumivo_write_profile(struct sumivo_io_buffer *head);
void sumivo_read_profile(struct sumivo_io_buffer *head);
int sumivo_write_stat(struct sumivo_io_buffer *head);
void sumivo_read_stat(struct sumivo_io_buffer *head);
int sumivo_write_manager(struct sumivo_io_buffer *head);
void sumivo_read_manager(struct sumivo_io_buffer *head);

// ---------------------------------------------------------------- loader and activation (load_policy.cpp)

// Applies the built-in policy texts (start-up, after the control files).
void sumivo_load_builtin_policy(void);
// At an exec before the policy is loaded: runs the loader once when
// `filename` is the trigger, then activates.
void sumivo_load_policy(const char *filename);
// Marks the policy loaded and verifies every domain's profile (a missing
// one stops the kernel).
void sumivo_check_profile(void);
