// Sumivo policy text (placeholders until the parsers of the other kinds land).
#include "policy.h"

#include <tovix/errno.h>

const char *const sumivo_dif[SUMIVO_MAX_DOMAIN_INFO_FLAGS] = {"quota_exceeded\n", "transition_failed\n"};
const char *const sumivo_transition_type[SUMIVO_MAX_TRANSITION_TYPE] = {
    "no_reset_domain ", "reset_domain ", "no_initialize_domain ", "initialize_domain ", "no_keep_domain ", "keep_domain ",
};
const char *const sumivo_group_name[SUMIVO_MAX_GROUP] = {"path_group ", "number_group ", "address_group "};

int sumivo_write_domain(struct sumivo_io_buffer *)
{
    return -ENOSYS; // SCAFFOLD
}

int sumivo_write_domain2(struct sumivo_policy_namespace *, struct list_head *, char *, const bool)
{
    return -ENOSYS; // SCAFFOLD
}

int sumivo_write_exception(struct sumivo_io_buffer *)
{
    return -ENOSYS; // SCAFFOLD
}

void sumivo_read_domain(struct sumivo_io_buffer *head)
{
    head->r.eof = true; // SCAFFOLD
}

void sumivo_read_exception(struct sumivo_io_buffer *head)
{
    head->r.eof = true; // SCAFFOLD
}

bool sumivo_print_entry(struct sumivo_io_buffer *, struct sumivo_acl_info *)
{
    return true; // SCAFFOLD
}

struct sumivo_domain_info *sumivo_find_domain(const char *)
{
    return nullptr; // SCAFFOLD
}

void sumivo_print_namespace(struct sumivo_io_buffer *)
{
    // SCAFFOLD
}

void sumivo_print_number_union(struct sumivo_io_buffer *, const struct sumivo_number_union *)
{
    // SCAFFOLD
}
