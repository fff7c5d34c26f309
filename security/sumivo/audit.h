// Sumivo: the end of every check and the module's own audit trail.
//
// supervisor.cpp turns the outcome of an ACL match into the answer of the
// check by its mode: it logs, counts the violation, learns the missing
// permission or, when enforcing with a "query" file open, holds the task
// while a supervising program answers.  audit.cpp builds the record text
// (also the message of a learning or question step) and keeps the queue
// that the "audit" file hands out, one record per read.
//
// Both are called inside the SRCU read section of sumivo_ss.  The
// question list and the query memory counter are under
// sumivo_query_list_lock, the record queue and the audit memory counter
// under sumivo_log_lock; record and question texts are built outside them.
#pragma once

#include "common.h"

#include <tovix/stdarg.h>

struct tovix_binprm;
struct sumivo_page_dump;

// What a record or a question of `len` bytes (terminator included) counts
// against its memory quota: the next power of two, at least 32; 0 stays 0.
static inline unsigned int sumivo_round2(size_t len)
{
    if (!len)
        return 0;
    unsigned int size = 32;
    while (size < len)
        size <<= 1;
    return size;
}

// "audit" and "query" hand out at most one text per read call.  The read
// path delivers what is left of the previous text before it asks for the
// next, so a text that one call could not deliver whole is marked (in the
// read state's step, which these files use for nothing else): the call
// that finishes it gets no new text.
static inline bool sumivo_finished_tail(struct sumivo_io_buffer *head)
{
    const bool finished = head->r.step != 0;
    head->r.step = 0;
    return finished;
}
static inline void sumivo_mark_tail(struct sumivo_io_buffer *head) { head->r.step = head->r.w_pos ? 1 : 0; }

// ---------------------------------------------------------------- supervisor and questions (supervisor.cpp)

// Open "query" files: incremented by every open of "query" and decremented
// by its close (control.cpp); askers wait only while it is non-zero.
extern atomic_t sumivo_query_observers;
// Readers of "query" wait here for questions; askers here for answers.
extern wait_queue_head_t sumivo_query_wait;
extern wait_queue_head_t sumivo_answer_wait;

// The answer of a check whose ACL match is in r: logs the request line
// (fmt ending in "\n"), then by mode: 0 go on, -EPERM refuse, 1 match
// again (a supervising program asked for a retry).
int sumivo_supervisor(struct sumivo_request_info *r, const char *fmt, ...) __printf(2, 3);
// Whether learning may still add to r's domain; the first refusal sets
// "quota_exceeded", writes its record and warns.
bool sumivo_domain_quota_is_ok(struct sumivo_request_info *r);
// The "query" file: one pending question per read, answers "A%u=%u", and
// readable while questions are pending.
void sumivo_read_query(struct sumivo_io_buffer *head);
int sumivo_write_answer(struct sumivo_io_buffer *head);
unsigned int sumivo_poll_query(struct file *file, struct poll_table_struct *wait);
// The domain of the pending question with that serial, or NULL ("select
// Q=%u"); the caller is inside the SRCU read section.
struct sumivo_domain_info *sumivo_find_domain_by_qid(unsigned int serial);
// Called by the close of the last "query" file: every asker stops waiting
// and refuses.
void sumivo_wake_askers(void);

// ---------------------------------------------------------------- audit log (audit.cpp)

// The argument and environment dump of an execution (8192-byte buffer),
// or NULL when no memory.
char *sumivo_print_bprm(struct tovix_binprm *bprm, struct sumivo_page_dump *dump);
// The record text for r: header line, domain line, request line (len is
// the request line's length plus 1); NULL when it cannot be built.
char *sumivo_init_log(struct sumivo_request_info *r, int len, const char *fmt, va_list args) __printf(3, 0);
// Queues a record for r when its profile asks for one.
void sumivo_write_log2(struct sumivo_request_info *r, int len, const char *fmt, va_list args) __printf(3, 0);
void sumivo_write_log(struct sumivo_request_info *r, const char *fmt, ...) __printf(2, 3);
// The same over a va_list; returns the request line's length plus 1.
int sumivo_vwrite_log(struct sumivo_request_info *r, const char *fmt, va_list args) __printf(2, 0);
// The "audit" file: the oldest record per read; readable while queued.
void sumivo_read_log(struct sumivo_io_buffer *head);
unsigned int sumivo_poll_log(struct file *file, struct poll_table_struct *wait);
