// Sumivo: what a check answers once its ACL match is done (scaffold until
// the texts it learns and asks about can be built).
#include "audit.h"

#include <tovix/errno.h>
#include <tovix/poll.h>

atomic_t sumivo_query_observers = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(sumivo_query_wait);
DECLARE_WAIT_QUEUE_HEAD(sumivo_answer_wait);

int sumivo_supervisor(struct sumivo_request_info *r, const char *, ...)
{
    // SCAFFOLD
    return r->granted || r->mode != SUMIVO_CONFIG_ENFORCING ? 0 : -EPERM;
}

bool sumivo_domain_quota_is_ok(struct sumivo_request_info *) { return false; } // SCAFFOLD
void sumivo_read_query(struct sumivo_io_buffer *) {} // SCAFFOLD
int sumivo_write_answer(struct sumivo_io_buffer *) { return -ENOSYS; } // SCAFFOLD
unsigned int sumivo_poll_query(struct file *, struct poll_table_struct *) { return 0; } // SCAFFOLD
struct sumivo_domain_info *sumivo_find_domain_by_qid(unsigned int) { return nullptr; } // SCAFFOLD
void sumivo_wake_askers(void) { wake_up_all(&sumivo_answer_wait); }
