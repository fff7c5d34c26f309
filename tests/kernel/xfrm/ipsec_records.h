// A reader of the IPsec audit records (type 1415) the kernel has written
// to the audit log group, each seen as its text from "op=".  Kernel suites
// that check IPsec events include it.
#pragma once

#include "../audit/log_reader.h"

class ipsec_records : public audit_log_reader {
public:
    explicit ipsec_records(ktest *t) : audit_log_reader(t, AUDIT_REC_IPSEC_EVENT, "") {}
};
