// Sumivo: the text of "domain_policy" and "exception_policy", the
// conditions that may end any ACL line, and the groups that "@" names.
//
// Writers run with the control file's io_sem held inside an SRCU read
// section of sumivo_ss; every change of a list is made under
// sumivo_policy_lock (taken here or by the core's update helpers).
// Listings never lock: they walk the lists with the RCU primitives and
// remember where they stopped in the read state of the I/O buffer, so a
// listing resumes exactly after the last string the reader received.
#pragma once

#include "common.h"

// ---------------------------------------------------------------- policy text (policy_io.cpp)

// One "domain_policy" line (after "delete " was taken off): a domain name
// selects or creates the write target; use_profile, use_group and the
// flags change it; anything else is an ACL line for its own list.
int sumivo_write_domain(struct sumivo_io_buffer *head);
// Routes an ACL line by its prefix ("file ", "network inet ", "network
// unix ", "misc ", "task ") to the parser of its kind; -EINVAL otherwise.
int sumivo_write_domain2(struct sumivo_policy_namespace *ns, struct list_head *list, char *data,
                         const bool is_delete);
// One "exception_policy" line in head->w.ns: aggregators, transition
// controls, group members, "acl_group N " ACL lines; -EINVAL otherwise.
int sumivo_write_exception(struct sumivo_io_buffer *head);
// Listings, resumable across reads.
void sumivo_read_domain(struct sumivo_io_buffer *head);
void sumivo_read_exception(struct sumivo_io_buffer *head);
// Prints one ACL entry with its condition; false when the output must
// wait for the reader (the entry is then continued by the next read).
bool sumivo_print_entry(struct sumivo_io_buffer *head, struct sumivo_acl_info *acl);
// The first live domain of that name, or NULL.  Inside the SRCU section.
struct sumivo_domain_info *sumivo_find_domain(const char *domainname);
// Queues the namespace name and a blank when namespaces are shown
// (sumivo_namespace_enabled); the namespace is the read cursor's.
void sumivo_print_namespace(struct sumivo_io_buffer *head);
// Queues a number union as policy text: "@group", or the minimum in its
// radix followed by "-" and the maximum unless both bounds are the same.
void sumivo_print_number_union(struct sumivo_io_buffer *head, const struct sumivo_number_union *ptr);

// ---------------------------------------------------------------- conditions (condition.cpp)

// Parses param->data (the rest of an ACL line) into a shared condition
// with a reference taken; NULL on any error.
struct sumivo_condition *sumivo_get_condition(struct sumivo_acl_param *param);
// Shares a freshly parsed condition with an equal one of
// sumivo_condition_list (freeing entry) or accounts and inserts it;
// NULL (entry freed with its references) on failure.
struct sumivo_condition *sumivo_commit_condition(struct sumivo_condition *entry);
// Whether cond holds for the request; a NULL condition holds.
bool sumivo_condition(struct sumivo_request_info *r, const struct sumivo_condition *cond);
// Takes the four attribute slots of obj (path1, its parent, path2, its
// parent) and marks them done.
void sumivo_get_attributes(struct sumivo_obj_info *obj);
// Where the arrays of a condition record lie (the elements, then the
// number unions, name unions, argument and environment tests, each
// aligned for its type).
struct sumivo_cond_arrays {
    struct sumivo_condition_element *condp;
    struct sumivo_number_union *numbers;
    struct sumivo_name_union *names;
    struct sumivo_argv *argv;
    struct sumivo_envp *envp;
};
void sumivo_condition_arrays(const struct sumivo_condition *cond, struct sumivo_cond_arrays *at);
// Drops the references a condition's arrays hold (the collector, before
// it frees the record).
void sumivo_del_condition(struct sumivo_condition *cond);

// ---------------------------------------------------------------- groups (group.cpp)

// The group of kind idx (sumivo_group_id) named by the next token of
// param->data, created empty if missing, with a reference; NULL when the
// name is invalid, memory is refused or the lock wait was interrupted.
struct sumivo_group *sumivo_get_group(struct sumivo_acl_param *param, const u8 idx);
// A "path_group ", "number_group " or "address_group " member line (type
// is the sumivo_group_id); 0, -EINVAL, -ENOMEM, -ENOENT.
int sumivo_write_group(struct sumivo_acl_param *param, const u8 type);
// The member name of the first live path member matching pathname, or NULL.
const struct sumivo_path_info *sumivo_path_matches_group(const struct sumivo_path_info *pathname,
                                                         const struct sumivo_group *group);
// True when a live number member overlaps [min, max].
bool sumivo_number_matches_group(const unsigned long min, const unsigned long max,
                                 const struct sumivo_group *group);
// True when a live address member of the same family holds address
// (4 or 16 bytes, network order).
bool sumivo_address_matches_group(const bool is_ipv6, const u32 *address, const struct sumivo_group *group);
