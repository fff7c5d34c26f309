// Exports of every kind for the module tool's tests, compiled with the
// kernel's flags.  FIXTURE_GROWN adds one member to fixture_record.
#include <tovix/export.h>

extern "C" {

struct fixture_record {
    int a;
    struct fixture_record *next;
#ifdef FIXTURE_GROWN
    long added;
#endif
    unsigned char flags[3];
    unsigned int bits : 5;
};

enum fixture_mode { FIXTURE_OFF, FIXTURE_ON = 4 };

typedef struct {
    enum fixture_mode mode;
    const char *label;
} fixture_anon_t;

int fixture_uses_record(struct fixture_record *r) { return r->a; }
int fixture_plain(int x, const char *s, ...) { return x + s[0]; }
long fixture_variable[4];
void fixture_gpl(fixture_anon_t *) {}
void fixture_future(void) {}
void fixture_unused(unsigned long long) {}
void fixture_unused_gpl(void (*)(int)) {}

} // extern "C"

EXPORT_SYMBOL(fixture_uses_record);
EXPORT_SYMBOL(fixture_plain);
EXPORT_SYMBOL(fixture_variable);
EXPORT_SYMBOL_GPL(fixture_gpl);
EXPORT_SYMBOL_GPL_FUTURE(fixture_future);
EXPORT_UNUSED_SYMBOL(fixture_unused);
EXPORT_UNUSED_SYMBOL_GPL(fixture_unused_gpl);
