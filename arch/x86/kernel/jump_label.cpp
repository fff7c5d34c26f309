// The x86 half of static keys: a site is the 5-byte no-op or a 5-byte
// relative jump, swapped while other CPUs may run it through the
// breakpoint protocol of text_poke_bp.
#include <tovix/alternative.h>
#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/init.h>
#include <tovix/jump_label.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/string.h>

union jump_code_union {
    u8 code[JUMP_LABEL_NOP_SIZE];
    struct {
        u8 jump;
        s32 offset;
    } __attribute__((packed));
};

// What the compiler puts at every site.
static const u8 default_nop[JUMP_LABEL_NOP_SIZE] = {0x3e, 0x8d, 0x74, 0x26, 0x00};

static void bug_at(const u8 *ip, int line)
{
    pr_warn("Unexpected op at %pS [%p] (%02x %02x %02x %02x %02x) %s:%d\n", ip, ip, ip[0], ip[1], ip[2],
            ip[3], ip[4], __FILE__, line);
    BUG();
}

static void jump_code(union jump_code_union *code, struct jump_entry *entry)
{
    code->jump = 0xe9;
    code->offset = (s32)(entry->target - (entry->code + JUMP_LABEL_NOP_SIZE));
}

void arch_jump_label_transform(struct jump_entry *entry, enum jump_label_type type)
{
    union jump_code_union code;
    const u8 *site = (const u8 *)entry->code;
    const u8 *nop = ideal_nops[P6_NOP5_ATOMIC];

    get_online_cpus();
    mutex_lock(&text_mutex);
    jump_code(&code, entry);
    if (type == JUMP_LABEL_ENABLE) {
        if (memcmp(site, nop, JUMP_LABEL_NOP_SIZE))
            bug_at(site, __LINE__);
    } else {
        if (memcmp(site, code.code, JUMP_LABEL_NOP_SIZE))
            bug_at(site, __LINE__);
        memcpy(code.code, nop, JUMP_LABEL_NOP_SIZE);
    }
    // A CPU that meets the site while it changes resumes behind it: the
    // key's new state is only promised once this call returns.
    text_poke_bp((void *)entry->code, code.code, JUMP_LABEL_NOP_SIZE, (void *)(entry->code + JUMP_LABEL_NOP_SIZE));
    mutex_unlock(&text_mutex);
    put_online_cpus();
}

static enum { JL_STATE_START, JL_STATE_NO_UPDATE, JL_STATE_UPDATE } jlstate;

void arch_jump_label_transform_static(struct jump_entry *entry, enum jump_label_type type)
{
    // Until the first call the ideal no-op may not be chosen yet; after it
    // the answer never changes.
    if (jlstate == JL_STATE_START)
        jlstate = memcmp(ideal_nops[P6_NOP5_ATOMIC], default_nop, JUMP_LABEL_NOP_SIZE) ? JL_STATE_UPDATE
                                                                                      : JL_STATE_NO_UPDATE;
    // The compiled no-ops are already ideal; callers ask for an enable only
    // of keys whose state differs from the compiled default.
    if (jlstate == JL_STATE_NO_UPDATE)
        return;

    const u8 *site = (const u8 *)entry->code;
    if (memcmp(site, default_nop, JUMP_LABEL_NOP_SIZE))
        bug_at(site, __LINE__);
    union jump_code_union code;
    if (type == JUMP_LABEL_ENABLE)
        jump_code(&code, entry);
    else
        memcpy(code.code, ideal_nops[P6_NOP5_ATOMIC], JUMP_LABEL_NOP_SIZE);
    text_poke_early((void *)entry->code, code.code, JUMP_LABEL_NOP_SIZE);
}
