// Filters, actions and extended matches as a program sees them: the
// action message header and attributes, the verdicts, and the layout of
// an extended-match tree inside a filter's options.
#pragma once

#include <tovix/types.h>

// ---- action verdicts.
#define TC_ACT_UNSPEC (-1)
#define TC_ACT_OK 0
#define TC_ACT_RECLASSIFY 1
#define TC_ACT_SHOT 2
#define TC_ACT_PIPE 3
#define TC_ACT_STOLEN 4
#define TC_ACT_QUEUED 5
#define TC_ACT_REPEAT 6

#define TCA_ACT_MAX_PRIO 32

// ---- action messages: tcamsg, then TCA_ACT_TAB holding nests 1..32.
struct tcamsg {
    __u8 tca_family;
    __u8 tca__pad1;
    __u16 tca__pad2;
};
static_assert(sizeof(struct tcamsg) == 4);

#define TCA_ACT_TAB 1
#define TCAA_MAX 1
// The count a flush answers with.
#define TCA_FCNT_ACTIONS 6

enum {
    TCA_ACT_UNSPEC,
    TCA_ACT_KIND = 1,
    TCA_ACT_OPTIONS = 2,
    TCA_ACT_INDEX = 3,
    TCA_ACT_STATS = 4,
    __TCA_ACT_MAX,
};
#define TCA_ACT_MAX (__TCA_ACT_MAX - 1)

// ---- extended matches.
struct tcf_ematch_tree_hdr {
    __u16 nmatches;
    __u16 progid;
};
static_assert(sizeof(struct tcf_ematch_tree_hdr) == 4);

struct tcf_ematch_hdr {
    __u16 matchid;
    __u16 kind;
    __u16 flags;
    __u16 pad;
};
static_assert(sizeof(struct tcf_ematch_hdr) == 8);

enum {
    TCA_EMATCH_TREE_UNSPEC,
    TCA_EMATCH_TREE_HDR = 1,
    TCA_EMATCH_TREE_LIST = 2,
    __TCA_EMATCH_TREE_MAX,
};
#define TCA_EMATCH_TREE_MAX (__TCA_EMATCH_TREE_MAX - 1)

// Relation to the next match in the low two bits, then the modifiers.
#define TCF_EM_REL_END 0
#define TCF_EM_REL_AND 1
#define TCF_EM_REL_OR 2
#define TCF_EM_REL_MASK 3
#define TCF_EM_REL_VALID(v) (((v) & TCF_EM_REL_MASK) != TCF_EM_REL_MASK)
#define TCF_EM_INVERT 0x4
#define TCF_EM_SIMPLE 0x8

// Kind 0: a container whose data is the u32 index of another match.
#define TCF_EM_CONTAINER 0
