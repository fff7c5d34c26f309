// Sumivo program execution: the exec hooks and the domain a program runs in.
#include "domain.h"

#include <tovix/binfmts.h>
#include <tovix/errno.h>
#include <tovix/security.h>

int sumivo_write_transition_control(struct sumivo_acl_param *, const u8) { return -ENOSYS; } // SCAFFOLD
int sumivo_write_aggregator(struct sumivo_acl_param *) { return -ENOSYS; }                    // SCAFFOLD
bool sumivo_same_transition_control(const struct sumivo_acl_head *, const struct sumivo_acl_head *)
{
    return false; // SCAFFOLD
}
bool sumivo_same_aggregator(const struct sumivo_acl_head *, const struct sumivo_acl_head *)
{
    return false; // SCAFFOLD
}
int sumivo_find_next_domain(struct tovix_binprm *) { return -ENOSYS; } // SCAFFOLD
int sumivo_execute_permission(struct sumivo_request_info *, const struct sumivo_path_info *)
{
    return -ENOSYS; // SCAFFOLD
}
struct sumivo_domain_info *sumivo_assign_domain(const char *, const bool) { return nullptr; }      // SCAFFOLD
struct sumivo_policy_namespace *sumivo_assign_namespace(const char *) { return nullptr; }          // SCAFFOLD
struct sumivo_policy_namespace *sumivo_find_namespace(const char *, const unsigned int) { return nullptr; } // SCAFFOLD
bool sumivo_dump_page(struct tovix_binprm *, unsigned long, struct sumivo_page_dump *) { return false; } // SCAFFOLD

void sumivo_install_exec_hooks(struct security_operations *) {} // SCAFFOLD
