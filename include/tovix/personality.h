// Execution domains (personalities).
#pragma once

struct exec_domain {
    const char *name;
    unsigned char pers_low;
    unsigned char pers_high;
    exec_domain *next;
};

extern "C" {
extern exec_domain default_exec_domain;
int __set_personality(unsigned int personality);
long sys_personality(unsigned int personality);
}
