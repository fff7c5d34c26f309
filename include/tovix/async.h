// Asynchronous function calls: slow start-up steps run in kworkers of the
// unbound system workqueue while start-up goes on.  Each call gets a
// cookie; cookies only grow, and a caller can wait until every call below
// a cookie has finished, in one domain or in all registered ones.
// Scheduling is allowed with interrupts disabled; waiting sleeps.
#pragma once

#include <tovix/list.h>
#include <tovix/types.h>

typedef u64 async_cookie_t;
typedef void (*async_func_t)(void *data, async_cookie_t cookie);

// Unfinished entries in cookie order; a registered domain's entries are
// waited for by the full synchronisation too.
struct async_domain {
    struct list_head pending;
    unsigned registered : 1;
};

#define ASYNC_DOMAIN(_name) struct async_domain _name = {LIST_HEAD_INIT(_name.pending), 1}
#define ASYNC_DOMAIN_EXCLUSIVE(_name) struct async_domain _name = {LIST_HEAD_INIT(_name.pending), 0}

extern "C" {
async_cookie_t async_schedule(async_func_t func, void *data);
async_cookie_t async_schedule_domain(async_func_t func, void *data, struct async_domain *domain);
void async_unregister_domain(struct async_domain *domain);
void async_synchronize_full(void);
void async_synchronize_full_domain(struct async_domain *domain);
void async_synchronize_cookie(async_cookie_t cookie);
// NULL domain: every registered domain.
void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain);
bool current_is_async(void);
}
