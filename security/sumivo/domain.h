// Sumivo program execution: the domain a program runs in, the namespaces
// domains live in, the exception-policy rules that steer transitions
// (transition controls, aggregators), the "misc env" ACL and the check of
// the environment a new program receives.
//
// Everything here runs inside an SRCU read section of sumivo_ss; creating
// a domain or a namespace takes sumivo_policy_lock inside.
#pragma once

#include "common.h"

// The supervisor's "ask again" (its answers are 0, -EPERM or this).
constexpr int SUMIVO_RETRY_REQUEST = 1;

// Exception-policy parsers (the text after the keyword): 0, -EINVAL,
// -ENOMEM, -ENOENT (a delete that matched nothing).
int sumivo_write_transition_control(struct sumivo_acl_param *param, const u8 type);
int sumivo_write_aggregator(struct sumivo_acl_param *param);
// A "misc " ACL line (after the prefix): only "env " follows, else -EINVAL.
int sumivo_write_misc(struct sumivo_acl_param *param);

// The duplicate tests of the three kinds (also the collector's and the
// listings' notion of one element).
bool sumivo_same_transition_control(const struct sumivo_acl_head *a, const struct sumivo_acl_head *b);
bool sumivo_same_aggregator(const struct sumivo_acl_head *a, const struct sumivo_acl_head *b);
bool sumivo_same_env_acl(const struct sumivo_acl_info *a, const struct sumivo_acl_info *b);
// Matcher of an env ACL entry against r->param.environ.name.
bool sumivo_check_env_acl(struct sumivo_request_info *r, const struct sumivo_acl_info *ptr);

// Execute check, transition and environment check of bprm, inside the SRCU
// read section: 0, -EPERM, -ENOENT or -ENOMEM; always leaves a counted
// domain in bprm->cred.
int sumivo_find_next_domain(struct tovix_binprm *bprm);
// Execute check of a candidate name in r (set up for "execute"): 0,
// -EPERM, or 1 to run it again; remembers the granting entry's target in
// r->ee->transition.
int sumivo_execute_permission(struct sumivo_request_info *r, const struct sumivo_path_info *filename);
// Environment check of the new program, in ee->r's domain: 0 or -EPERM
// (enforcing only), -ENOMEM.
int sumivo_environ(struct sumivo_execve *ee);
// One environment variable name (encoded): 0, -EPERM, or the check again.
int sumivo_env_perm(struct sumivo_request_info *r, const char *env);

// The domain of that name, created if missing (NULL when it cannot be).
// transit: a program or self_domain transition, which inherits the
// current domain's profile and group, never creates a domain in another
// namespace and is refused a domain whose profile is undefined.
struct sumivo_domain_info *sumivo_assign_domain(const char *domainname, const bool transit);
// The namespace named by the first word of domainname, created if missing.
struct sumivo_policy_namespace *sumivo_assign_namespace(const char *domainname);
// The namespace whose name is exactly the first len bytes of name (followed
// there by the end or a blank), or NULL.
struct sumivo_policy_namespace *sumivo_find_namespace(const char *name, const unsigned int len);

// Makes the page of bprm's new memory that holds pos readable in
// dump->data (at the same offsets): false when it cannot be had.
bool sumivo_dump_page(struct tovix_binprm *bprm, unsigned long pos, struct sumivo_page_dump *dump);
