// Machine-check records in the firmware error-record store.  The panic
// path stores each record it prints here, so that after the reboot the
// daemon reads them from /dev/mcelog before anything new; memory errors
// that firmware reports through generic error sources become machine-check
// records here too.
//
// The store is shared with the persistent store, whose records carry the
// same creator: a record is ours only when its length, its creator and its
// section type all say so.  Anything else is skipped and left in place.
#include <tovix/acpi/apei.h>
#include <tovix/acpi/cper.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/string.h>
#include <tovix/x86/mce.h>

namespace {

#define CPER_CREATOR_MCE \
    GUID_LE(0x75A574E3, 0x5052, 0x4B29, 0x8A, 0x8E, 0xBE, 0x2C, 0x64, 0x90, 0xB8, 0x9D)
#define CPER_NOTIFY_MCE \
    GUID_LE(0xE8F56FFE, 0x919C, 0x4CC5, 0xBA, 0x88, 0x65, 0xAB, 0xE1, 0x49, 0x13, 0xBB)
#define CPER_SECTION_TYPE_MCE \
    GUID_LE(0xFE08FFBE, 0x95E4, 0x4BE7, 0xBC, 0x73, 0x40, 0x96, 0x04, 0x4A, 0x38, 0xFC)

// Grades of the generic error sources.
constexpr int GHES_SEV_RECOVERABLE = 2;
constexpr int GHES_SEV_PANIC = 3;

// A memory read error on an unknown channel.
constexpr u64 MCE_MEM_READ_UNKNOWN_CHANNEL = 0x9F;

struct __attribute__((packed)) cper_mce_record {
    cper_record_header hdr;
    cper_section_descriptor sec_hdr;
    struct mce mce;
};
static_assert(sizeof(cper_mce_record) == 288);
static_assert(__builtin_offsetof(cper_mce_record, sec_hdr) == 128);
static_assert(__builtin_offsetof(cper_mce_record, mce) == 200);

bool guid_is(const guid_le &a, const guid_le &b) { return __builtin_memcmp(a.b, b.b, 16) == 0; }

bool is_mce_record(const cper_mce_record &r, ssize_t len)
{
    return len == (ssize_t)sizeof(r) && guid_is(r.hdr.creator_id, CPER_CREATOR_MCE) &&
           guid_is(r.sec_hdr.section_type, CPER_SECTION_TYPE_MCE);
}

} // namespace

extern "C" {

void apei_mce_report_mem_error(int severity, struct cper_sec_mem_err *mem_err)
{
    if (!(mem_err->validation_bits & CPER_MEM_VALID_PA))
        return;
    struct mce m;
    mce_setup(&m);
    m.bank = 1;
    m.status = MCI_STATUS_VAL | MCI_STATUS_EN | MCI_STATUS_ADDRV | MCE_MEM_READ_UNKNOWN_CHANNEL;
    if (severity >= GHES_SEV_RECOVERABLE)
        m.status |= MCI_STATUS_UC;
    if (severity >= GHES_SEV_PANIC)
        m.status |= MCI_STATUS_PCC;
    m.addr = mem_err->physical_addr;
    mce_log(&m);
    mce_notify_irq();
}
EXPORT_SYMBOL_GPL(apei_mce_report_mem_error);

// Runs in the panic path: erst_write never waits for the store's lock.
int apei_write_mce(struct mce *m)
{
    cper_mce_record rcd;
    memset(&rcd, 0, sizeof(rcd));
    memcpy(rcd.hdr.signature, CPER_SIG_RECORD, CPER_SIG_SIZE);
    rcd.hdr.revision = 0x0100;
    rcd.hdr.signature_end = CPER_SIG_END;
    rcd.hdr.section_count = 1;
    rcd.hdr.error_severity = CPER_SEV_FATAL;
    rcd.hdr.validation_bits = 0;
    rcd.hdr.record_length = sizeof(rcd);
    rcd.hdr.creator_id = CPER_CREATOR_MCE;
    rcd.hdr.notification_type = CPER_NOTIFY_MCE;
    rcd.hdr.record_id = cper_next_record_id();
    rcd.hdr.flags = 2;

    rcd.sec_hdr.section_offset = (u32)__builtin_offsetof(cper_mce_record, mce);
    rcd.sec_hdr.section_length = sizeof(rcd.mce);
    rcd.sec_hdr.revision = 0x0100;
    rcd.sec_hdr.validation_bits = 0;
    rcd.sec_hdr.flags = CPER_SEC_PRIMARY;
    rcd.sec_hdr.section_type = CPER_SECTION_TYPE_MCE;
    rcd.sec_hdr.section_severity = CPER_SEV_FATAL;

    memcpy(&rcd.mce, m, sizeof(*m));
    return erst_write(&rcd.hdr);
}

ssize_t apei_read_mce(struct mce *m, u64 *record_id)
{
    int pos;
    int rc = erst_get_record_id_begin(&pos);
    if (rc)
        return rc;
    ssize_t ret;
    cper_mce_record rcd;
    for (;;) {
        u64 id;
        rc = erst_get_record_id_next(&pos, &id);
        if (rc) {
            ret = rc;
            break;
        }
        if (id == APEI_ERST_INVALID_RECORD_ID) {
            ret = 0;
            break;
        }
        ssize_t len = erst_read(id, &rcd.hdr, sizeof(rcd));
        if (len == -ENOENT)
            continue; // cleared meanwhile
        if (len < 0) {
            ret = len;
            break;
        }
        if (!is_mce_record(rcd, len))
            continue;
        memcpy(m, &rcd.mce, sizeof(*m));
        *record_id = id;
        ret = sizeof(*m);
        break;
    }
    erst_get_record_id_end();
    return ret;
}

ssize_t apei_check_mce(void) { return erst_get_record_count(); }

int apei_clear_mce(u64 record_id) { return erst_clear(record_id); }

} // extern "C"
