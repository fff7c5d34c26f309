// The embedded controller's engine and driver against a model of a
// controller: a byte-protocol state machine behind the controller's ops,
// a millisecond clock that moves only while the engine waits, and a GPE
// that the model raises when it makes progress (or not, or too often).
// The namespace, _CRS, _GPE and the _Qxx methods are the kit's own, over
// the fake OS layer; the kit's GPE and global-lock calls, the ECDT and
// the machine's DMI identity are stood in for here.
#include "acpi_kit_support.h"

#include <deque>
#include <map>

#include <tovix/acpi/actbl1.h>
#include <tovix/acpi/ec.h>
#include <tovix/acpi/kit_hw.h>
#include <tovix/acpi_bus.h>
#include <tovix/dmi.h>
#include <tovix/errno.h>

namespace {

// ---- the controller --------------------------------------------------------

struct fake_ec {
    u8 ram[256] = {};
    bool burst = false;
    std::deque<u8> events; // event numbers waiting to be queried
    bool ibf = false, obf = false, cmd = false;
    u8 in = 0, out = 0;
    enum class state { idle, read_addr, write_addr, write_value } st = state::idle;
    u8 addr = 0;
    bool progress = false; // a GPE is due

    // Faults.
    bool stuck = false;                 // never takes a byte from its input buffer
    int hang_addr = -1;                 // this address byte is held...
    unsigned long hang_ms = 3000;       // ...in the input buffer this long, then dropped
    unsigned long hung_until = 0;
    int drop_commands = 0;              // commands taken but never answered
    int spurious_gpes = 0;              // GPEs without progress, before the next step
    bool raises_gpe = true;             // progress raises the GPE
    bool irqs_off = false;

    // What the engine did.
    std::vector<u8> commands;
    std::vector<u8> data_in;
    std::vector<u8> read_addrs, write_addrs;
    int gpes = 0;
    int status_reads = 0;
    unsigned long clock_us = 0;
    int busy_steps = 0, sleep_steps = 0;
    unsigned long paused_us = 0;

    u8 status() const
    {
        return (u8)((obf ? ACPI_EC_FLAG_OBF : 0) | (ibf ? ACPI_EC_FLAG_IBF : 0) |
                    (cmd ? ACPI_EC_FLAG_CMD : 0) | (burst ? ACPI_EC_FLAG_BURST : 0) |
                    (events.empty() ? 0 : ACPI_EC_FLAG_SCI));
    }
    void answer(u8 v)
    {
        out = v;
        obf = true;
    }
    // The controller's firmware takes the byte in its input buffer.
    void process()
    {
        if (!ibf || stuck)
            return;
        if (hung_until) {
            if (clock_us / 1000 < hung_until)
                return;
            hung_until = 0;
            ibf = false;
            st = state::idle;
            return;
        }
        if (cmd) {
            commands.push_back(in);
            ibf = false;
            progress = true;
            if (drop_commands > 0) {
                drop_commands--;
                st = state::idle;
                return;
            }
            switch (in) {
            case ACPI_EC_COMMAND_READ:
                st = state::read_addr;
                break;
            case ACPI_EC_COMMAND_WRITE:
                st = state::write_addr;
                break;
            case ACPI_EC_BURST_ENABLE:
                burst = true;
                answer(0x90);
                break;
            case ACPI_EC_BURST_DISABLE:
                burst = false;
                break;
            case ACPI_EC_COMMAND_QUERY: {
                u8 e = 0;
                if (!events.empty()) {
                    e = events.front();
                    events.pop_front();
                }
                answer(e);
                break;
            }
            default:
                break;
            }
            return;
        }
        if ((st == state::read_addr || st == state::write_addr) && in == hang_addr) {
            hung_until = clock_us / 1000 + hang_ms;
            return;
        }
        ibf = false;
        progress = true;
        data_in.push_back(in);
        switch (st) {
        case state::read_addr:
            read_addrs.push_back(in);
            answer(ram[in]);
            st = state::idle;
            break;
        case state::write_addr:
            addr = in;
            st = state::write_value;
            break;
        case state::write_value:
            write_addrs.push_back(addr);
            ram[addr] = in;
            st = state::idle;
            break;
        default:
            break;
        }
    }
};

fake_ec *g_ec;
// The kit's side of the GPE: installed handler, enabled or not.
struct gpe_state {
    acpi_gpe_handler handler = nullptr;
    void *context = nullptr;
    u32 number = 0;
    bool enabled = false;
    int enables = 0, disables = 0;
    acpi_status install_result = AE_OK;
};
gpe_state g_gpe;

void deliver_gpe()
{
    if (g_gpe.handler && g_gpe.enabled) {
        g_ec->gpes++;
        g_gpe.handler(nullptr, g_gpe.number, g_gpe.context);
    }
}

u8 fake_read_status(acpi_ec *)
{
    g_ec->status_reads++;
    return g_ec->status();
}
u8 fake_read_data(acpi_ec *)
{
    g_ec->obf = false;
    return g_ec->out;
}
void fake_write_cmd(acpi_ec *, u8 c)
{
    g_ec->in = c;
    g_ec->cmd = true;
    g_ec->ibf = true;
}
void fake_write_data(acpi_ec *, u8 d)
{
    g_ec->in = d;
    g_ec->cmd = false;
    g_ec->ibf = true;
}
// Time passes while the engine waits: the controller works, and its GPE
// (when it raises one and the GPE is on) interrupts the wait.
void fake_wait_step(acpi_ec *, bool busy)
{
    if (busy)
        g_ec->busy_steps++;
    else
        g_ec->sleep_steps++;
    g_ec->clock_us += busy ? 550 : 1000;
    for (; g_ec->spurious_gpes > 0; g_ec->spurious_gpes--)
        deliver_gpe();
    g_ec->process();
    if (g_ec->progress) {
        g_ec->progress = false;
        if (g_ec->raises_gpe)
            deliver_gpe();
    }
}
void fake_pause(acpi_ec *, unsigned int us)
{
    g_ec->paused_us += us;
    g_ec->clock_us += us;
}
unsigned long fake_clock_ms() { return g_ec->clock_us / 1000; }
bool fake_irqs_off() { return g_ec->irqs_off; }

const acpi_ec_ops fake_ops = {
    .read_status = fake_read_status,
    .read_data = fake_read_data,
    .write_cmd = fake_write_cmd,
    .write_data = fake_write_data,
    .wait_step = fake_wait_step,
    .pause = fake_pause,
    .clock_ms = fake_clock_ms,
    .irqs_off = fake_irqs_off,
};

// ---- the machine around it ---------------------------------------------------

std::vector<u8> g_ecdt;                       // the firmware's ECDT, empty: none
std::map<int, std::string> g_dmi;             // the machine's DMI identity
int g_glk_acquired, g_glk_released;
acpi_status g_glk_result = AE_OK;

std::vector<u8> make_ecdt(u16 cmd, u16 data, u8 gpe, const std::string &path)
{
    std::vector<u8> t(65 + path.size() + 1, 0);
    auto *e = reinterpret_cast<acpi_table_ecdt *>(t.data());
    memcpy(e->header.signature, "ECDT", 4);
    e->header.length = (u32)t.size();
    e->control.space_id = 1;
    e->control.bit_width = 8;
    e->control.address = cmd;
    e->data.space_id = 1;
    e->data.bit_width = 8;
    e->data.address = data;
    e->gpe = gpe;
    memcpy(e->id, path.c_str(), path.size() + 1);
    return t;
}

} // namespace

extern "C" {
acpi_status __real_acpi_get_table(const char *signature, u32 instance, acpi_table_header **out);
void __real_acpi_put_table(acpi_table_header *table);

acpi_status __wrap_acpi_get_table(const char *signature, u32 instance, acpi_table_header **out)
{
    if (!strncmp(signature, "ECDT", 4)) {
        if (g_ecdt.empty())
            return AE_NOT_FOUND;
        *out = reinterpret_cast<acpi_table_header *>(g_ecdt.data());
        return AE_OK;
    }
    return __real_acpi_get_table(signature, instance, out);
}
void __wrap_acpi_put_table(acpi_table_header *table)
{
    if (!g_ecdt.empty() && table == reinterpret_cast<acpi_table_header *>(g_ecdt.data()))
        return;
    __real_acpi_put_table(table);
}

acpi_status __wrap_acpi_install_gpe_handler(acpi_handle, u32 gpe_number, u32 type, acpi_gpe_handler address,
                                            void *context)
{
    if (g_gpe.install_result != AE_OK)
        return g_gpe.install_result;
    if (g_gpe.handler)
        return AE_ALREADY_EXISTS;
    EXPECT_EQ(type, ACPI_GPE_EDGE_TRIGGERED);
    g_gpe.handler = address;
    g_gpe.context = context;
    g_gpe.number = gpe_number;
    return AE_OK;
}
acpi_status __wrap_acpi_remove_gpe_handler(acpi_handle, u32, acpi_gpe_handler address)
{
    if (g_gpe.handler != address)
        return AE_NOT_EXIST;
    g_gpe.handler = nullptr;
    return AE_OK;
}
acpi_status __wrap_acpi_enable_gpe(acpi_handle, u32)
{
    g_gpe.enabled = true;
    g_gpe.enables++;
    return AE_OK;
}
acpi_status __wrap_acpi_disable_gpe(acpi_handle, u32)
{
    g_gpe.enabled = false;
    g_gpe.disables++;
    return AE_OK;
}
acpi_status __wrap_acpi_acquire_global_lock(u16, u32 *handle)
{
    if (g_glk_result != AE_OK)
        return g_glk_result;
    g_glk_acquired++;
    *handle = 7;
    return AE_OK;
}
acpi_status __wrap_acpi_release_global_lock(u32 handle)
{
    EXPECT_EQ(handle, 7u);
    g_glk_released++;
    return AE_OK;
}

int dmi_check_system(const struct dmi_system_id *list)
{
    int count = 0;
    for (const dmi_system_id *d = list; d->ident || d->callback; d++) {
        bool all = true;
        for (const auto &m : d->matches) {
            if (m.slot == DMI_NONE)
                continue;
            auto it = g_dmi.find(m.slot);
            if (it == g_dmi.end() || it->second.find(m.substr) == std::string::npos)
                all = false;
        }
        if (!all)
            continue;
        count++;
        if (d->callback && d->callback(d))
            break;
    }
    return count;
}

int dmi_name_in_vendors(const char *str)
{
    for (int f : {DMI_SYS_VENDOR, DMI_BOARD_VENDOR, DMI_BIOS_VENDOR, DMI_CHASSIS_VENDOR}) {
        auto it = g_dmi.find(f);
        if (it != g_dmi.end() && it->second.find(str) != std::string::npos)
            return 1;
    }
    return 0;
}

// The port operations' pause (never reached: the model pauses itself).
void msleep(unsigned int) {}

struct acpi_driver *g_registered_driver;
int acpi_bus_register_driver(struct acpi_driver *driver)
{
    g_registered_driver = driver;
    return 0;
}
} // extern "C"

namespace acpi_kit_testing {
namespace {

using namespace aml;

// IO(Decode16, port, port, 1, 1)
bytes io_port(u16 port) { return {0x47, 0x01, (u8)port, (u8)(port >> 8), (u8)port, (u8)(port >> 8), 0x01, 0x01}; }

// An EC device with its ports, GPE, an EmbeddedControl field and two
// event methods that count their runs in \Q50C and \Q0AC.
bytes ec_device(const std::string &dev_name = "EC0", u8 gpe = 0x17, bool with_glk = false)
{
    bytes crs = cat({io_port(0x62), io_port(0x66), {0x79, 0x00}});
    std::vector<bytes> terms = {
        name("_HID", eisa_id("PNP0C09")),
        name("_CRS", buffer(crs)),
        name("_GPE", integer(gpe)),
        op_region("ECOR", ACPI_ADR_SPACE_EC, zero(), integer(0x100)),
        field("ECOR", 0x01, {{"", 0x80 * 8}, {"TEMP", 8}, {"FAN0", 8}}),
        field("ECOR", 0x02, {{"", 0x90 * 8}, {"WIDE", 16}}),
        method("_Q50", 0, false, increment(ref("\\Q50C"))),
        method("_Q0A", 0, false, increment(ref("\\Q0AC"))),
    };
    if (with_glk)
        terms.push_back(name("_GLK", one()));
    return scope("\\_SB", aml::device(dev_name, cat(terms)));
}

class ec_test : public kit_test {
protected:
    void SetUp() override
    {
        kit_test::SetUp();
        model_ = fake_ec();
        g_ec = &model_;
        g_gpe = gpe_state();
        g_ecdt.clear();
        g_dmi.clear();
        g_glk_acquired = g_glk_released = 0;
        g_glk_result = AE_OK;
        acpi_ec_new_ops = &fake_ops;
        acpi_ec_quirks_reset();
        ec_delay = 500;
        ec_storm_threshold = 8;
        boot_ec = first_ec = nullptr;
    }
    void TearDown() override
    {
        acpi_os_fake::run_queue();
        if (adev_.driver_data)
            EXPECT_EQ(acpi_ec_remove(&adev_), 0);
        if (boot_ec && boot_ec != first_ec)
            free_ec(boot_ec);
        if (first_ec)
            free_ec(first_ec);
        boot_ec = first_ec = nullptr;
        acpi_ec_new_ops = &acpi_ec_port_ops;
        acpi_ec_quirks_reset();
        kit_test::TearDown();
    }
    static void free_ec(acpi_ec *ec)
    {
        acpi_device dev{};
        dev.handle = ec->handle;
        dev.driver_data = ec;
        acpi_ec_remove(&dev);
    }
    acpi_handle handle(const char *path)
    {
        acpi_handle h = nullptr;
        EXPECT_EQ(acpi_get_handle(nullptr, path, &h), AE_OK) << path;
        return h;
    }
    // Loads the machine's namespace and binds the driver to \_SB.EC0.
    acpi_ec *bind(const bytes &extra = {}, bool with_glk = false)
    {
        EXPECT_EQ(load_dsdt(cat({name("\\Q50C", zero()), name("\\Q0AC", zero()), ec_device("EC0", 0x17, with_glk),
                                 extra})),
                  AE_OK);
        adev_.handle = handle("\\_SB.EC0");
        EXPECT_EQ(acpi_ec_add(&adev_), 0);
        return static_cast<acpi_ec *>(adev_.driver_data);
    }
    u64 counter(const char *path) { return eval(path).integer; }
    // An event raised by the controller: SCI_EVT and its GPE.
    void raise_event(u8 number)
    {
        model_.events.push_back(number);
        deliver_gpe();
    }
    static int read_byte(acpi_ec *ec, u8 addr, u8 *v)
    {
        u8 rdata = 0;
        transaction t = {.wdata = &addr, .rdata = &rdata, .irq_count = 0, .command = ACPI_EC_COMMAND_READ,
                         .wi = 0, .ri = 0, .wlen = 1, .rlen = 1, .flags = 0};
        int r = acpi_ec_transaction(ec, &t);
        *v = rdata;
        return r;
    }

    fake_ec model_;
    acpi_device adev_{};
};

// ---- transactions ------------------------------------------------------------

TEST_F(ec_test, DriverTakesPortsGpeAndLockUseFromTheDevice)
{
    acpi_ec *ec = bind({}, true);
    ASSERT_NE(ec, nullptr);
    EXPECT_EQ(ec->data_addr, 0x62u);
    EXPECT_EQ(ec->command_addr, 0x66u);
    EXPECT_EQ(ec->gpe, 0x17u);
    EXPECT_EQ(ec->global_lock, 1u);
    EXPECT_EQ(ec->handle, adev_.handle);
    EXPECT_EQ(first_ec, ec);
    EXPECT_EQ(ec_get_handle(), adev_.handle);
    EXPECT_STREQ(acpi_device_name(&adev_), "Embedded Controller");
    EXPECT_STREQ(acpi_device_class(&adev_), "embedded_controller");
    EXPECT_TRUE(test_bit(EC_FLAGS_HANDLERS_INSTALLED, &ec->flags));
    EXPECT_FALSE(test_bit(EC_FLAGS_QUERY_PENDING, &ec->flags));
    EXPECT_EQ(g_gpe.number, 0x17u);
    EXPECT_TRUE(g_gpe.enabled);
    EXPECT_TRUE(host_printk_logged("ACPI : EC: GPE = 0x17, I/O: command/status = 0x66, data = 0x62"));

    // Every transaction takes and gives back the global lock.
    model_.ram[0x80] = 0x2A;
    u8 v = 0;
    EXPECT_EQ(ec_read(0x80, &v), 0);
    EXPECT_EQ(v, 0x2A);
    EXPECT_EQ(g_glk_acquired, 1);
    EXPECT_EQ(g_glk_released, 1);
    g_glk_result = AE_TIME;
    EXPECT_EQ(ec_read(0x80, &v), -ENODEV);
    EXPECT_EQ(g_glk_released, 1);
}

// Each byte operation against the model, in GPE-driven and polled modes:
// the same bytes reach the controller, the same results come back.
void byte_operations(fake_ec &model, bool gpe)
{
    acpi_ec *ec = first_ec;
    model.raises_gpe = gpe;
    model.ram[0x81] = 0x5C;

    u8 v = 0;
    EXPECT_EQ(ec_read(0x81, &v), 0);
    EXPECT_EQ(v, 0x5C);
    EXPECT_EQ(ec_write(0x82, 0xA5), 0);
    EXPECT_EQ(model.ram[0x82], 0xA5);
    EXPECT_EQ(model.commands, (std::vector<u8>{0x80, 0x81}));
    EXPECT_EQ(model.data_in, (std::vector<u8>{0x81, 0x82, 0xA5}));
    EXPECT_EQ(model.gpes, gpe ? 5 : 0);

    // A raw transaction: burst enable answers with its acknowledgement.
    u8 ack = 0;
    EXPECT_EQ(ec_transaction(ACPI_EC_BURST_ENABLE, nullptr, 0, &ack, 1), 0);
    EXPECT_EQ(ack, 0x90);
    EXPECT_TRUE(model.burst);
    EXPECT_EQ(ec_transaction(ACPI_EC_BURST_DISABLE, nullptr, 0, nullptr, 0), 0);
    EXPECT_FALSE(model.burst);
    // Nothing but the sleeping wait was used, and no storm was seen.
    EXPECT_EQ(model.busy_steps, 0);
    EXPECT_FALSE(test_bit(EC_FLAGS_GPE_STORM, &ec->flags));
}

TEST_F(ec_test, ByteOperationsGpeDriven)
{
    bind();
    byte_operations(model_, true);
}

TEST_F(ec_test, ByteOperationsPolled)
{
    bind();
    byte_operations(model_, false);
}

TEST_F(ec_test, BadRequestsAreRefused)
{
    acpi_ec *ec = bind();
    u8 buf[2] = {1, 2};
    transaction no_wdata = {.wdata = nullptr, .rdata = nullptr, .irq_count = 0, .command = 0x81,
                            .wi = 0, .ri = 0, .wlen = 2, .rlen = 0, .flags = 0};
    transaction no_rdata = {.wdata = buf, .rdata = nullptr, .irq_count = 0, .command = 0x80,
                            .wi = 0, .ri = 0, .wlen = 1, .rlen = 1, .flags = 0};
    EXPECT_EQ(acpi_ec_transaction(ec, &no_wdata), -EINVAL);
    EXPECT_EQ(acpi_ec_transaction(ec, &no_rdata), -EINVAL);
    EXPECT_EQ(acpi_ec_transaction(nullptr, &no_rdata), -EINVAL);
    EXPECT_EQ(acpi_ec_transaction(ec, nullptr), -EINVAL);
    // Longer than the engine can count: refused rather than cut short.
    std::vector<u8> big(300);
    EXPECT_EQ(ec_transaction(0x81, big.data(), 300, nullptr, 0), -EINVAL);
    EXPECT_TRUE(model_.commands.empty());
}

TEST_F(ec_test, NoEcMeansNoDevice)
{
    u8 v = 0;
    EXPECT_EQ(ec_read(0, &v), -ENODEV);
    EXPECT_EQ(ec_write(0, 0), -ENODEV);
    EXPECT_EQ(ec_transaction(0x80, &v, 1, &v, 1), -ENODEV);
    EXPECT_EQ(ec_get_handle(), nullptr);
    acpi_ec_block_transactions();
    acpi_ec_unblock_transactions();
}

TEST_F(ec_test, BlockedTransactionsAreRefused)
{
    bind();
    u8 v;
    acpi_ec_block_transactions();
    EXPECT_EQ(ec_read(0x80, &v), -EINVAL);
    EXPECT_EQ(ec_write(0x80, 1), -EINVAL);
    acpi_ec_unblock_transactions();
    EXPECT_EQ(ec_read(0x80, &v), 0);
    acpi_ec_block_transactions();
    acpi_ec_unblock_transactions_early();
    EXPECT_EQ(ec_write(0x80, 1), 0);
    EXPECT_EQ(model_.ram[0x80], 1);
}

// An EC that never empties its input buffer: five attempts of ec_delay
// each, then -ETIME.
TEST_F(ec_test, AStuckControllerTimesOutAfterFiveAttempts)
{
    bind();
    model_.stuck = true;
    u8 v;
    unsigned long start = model_.clock_us / 1000;
    EXPECT_EQ(ec_read(0x80, &v), -ETIME);
    unsigned long took = model_.clock_us / 1000 - start;
    EXPECT_GE(took, 5 * 500ul);
    EXPECT_LT(took, 5 * 500ul + 50);
    EXPECT_TRUE(model_.commands.empty()); // it never even took the command

    // The attempt length is the parameter's.
    ec_delay = 20;
    start = model_.clock_us / 1000;
    EXPECT_EQ(ec_write(0x80, 1), -ETIME);
    EXPECT_LT(model_.clock_us / 1000 - start, 5 * 20ul + 10);
}

// A controller that swallows a command: the attempt expires, the
// transaction restarts with the command written again, and succeeds.
TEST_F(ec_test, AnExpiredAttemptRestartsTheTransaction)
{
    bind();
    model_.drop_commands = 1;
    model_.ram[0x85] = 0x77;
    u8 v = 0;
    EXPECT_EQ(ec_read(0x85, &v), 0);
    EXPECT_EQ(v, 0x77);
    EXPECT_EQ(model_.commands, (std::vector<u8>{0x80, 0x80}));
    EXPECT_GE(model_.clock_us / 1000, 500ul);
}

// With interrupts off (or on MSI machines) the engine busy-waits.
TEST_F(ec_test, WaitsBusyWithInterruptsOff)
{
    bind();
    model_.irqs_off = true;
    model_.raises_gpe = false;
    model_.ram[0x90] = 3;
    u8 v;
    EXPECT_EQ(ec_read(0x90, &v), 0);
    EXPECT_EQ(v, 3);
    EXPECT_GT(model_.busy_steps, 0);
    EXPECT_EQ(model_.sleep_steps, 0);
}

// Nine GPEs that move nothing during one transaction switch the EC to
// polling for good; eight do not.
TEST_F(ec_test, GpeStormSwitchesToPolling)
{
    acpi_ec *ec = bind();
    u8 v;
    model_.spurious_gpes = 8;
    EXPECT_EQ(read_byte(ec, 0x80, &v), 0);
    EXPECT_FALSE(test_bit(EC_FLAGS_GPE_STORM, &ec->flags));
    EXPECT_FALSE(host_printk_logged("GPE storm detected"));

    model_.spurious_gpes = 9;
    EXPECT_EQ(read_byte(ec, 0x80, &v), 0);
    EXPECT_TRUE(test_bit(EC_FLAGS_GPE_STORM, &ec->flags));
    EXPECT_TRUE(host_printk_logged(
        "ACPI : EC: GPE storm detected(9 GPEs), transactions will use polling mode"));

    // From now on the GPE is off during each transaction, which polls,
    // pauses 1 ms and turns the GPE back on.
    int disables = g_gpe.disables, gpes = model_.gpes;
    unsigned long paused = model_.paused_us;
    model_.ram[0x81] = 0x11;
    EXPECT_EQ(read_byte(ec, 0x81, &v), 0);
    EXPECT_EQ(v, 0x11);
    EXPECT_EQ(g_gpe.disables, disables + 1);
    EXPECT_TRUE(g_gpe.enabled);
    EXPECT_EQ(model_.gpes, gpes);
    EXPECT_EQ(model_.paused_us, paused + 1000);
}

TEST_F(ec_test, StormThresholdIsTheParameters)
{
    acpi_ec *ec = bind();
    ec_storm_threshold = 20;
    model_.spurious_gpes = 20;
    u8 v;
    EXPECT_EQ(read_byte(ec, 0x80, &v), 0);
    EXPECT_FALSE(test_bit(EC_FLAGS_GPE_STORM, &ec->flags));
    model_.spurious_gpes = 21;
    EXPECT_EQ(read_byte(ec, 0x80, &v), 0);
    EXPECT_TRUE(test_bit(EC_FLAGS_GPE_STORM, &ec->flags));
}

// ---- queries ------------------------------------------------------------------

// A query while no event is pending completes without touching the
// controller, with event number 0: -ENODATA.
TEST_F(ec_test, QueryWithoutEventCompletesInSoftware)
{
    acpi_ec *ec = bind();
    u8 value = 0xEE;
    mutex_lock(&ec->mutex);
    EXPECT_EQ(acpi_ec_sync_query(ec, &value), -ENODATA);
    mutex_unlock(&ec->mutex);
    EXPECT_EQ(value, 0xEE);
    EXPECT_TRUE(model_.commands.empty());
}

// An event's GPE queues one query; the query runs the _Qxx method of the
// event's number on the kit's queue.
TEST_F(ec_test, EventsRunTheirQueryMethods)
{
    acpi_ec *ec = bind();
    raise_event(0x50);
    EXPECT_TRUE(test_bit(EC_FLAGS_QUERY_PENDING, &ec->flags));
    ASSERT_EQ(acpi_os_fake::m().queue.size(), 1u);
    EXPECT_EQ(acpi_os_fake::m().queue_types[0], OSL_NOTIFY_HANDLER);
    // A second GPE while the query is pending queues nothing more.
    deliver_gpe();
    EXPECT_EQ(acpi_os_fake::m().queue.size(), 1u);
    acpi_os_fake::run_queue();
    EXPECT_EQ(counter("\\Q50C"), 1u);
    EXPECT_EQ(counter("\\Q0AC"), 0u);
    EXPECT_EQ(model_.commands, (std::vector<u8>{0x84}));
    EXPECT_FALSE(test_bit(EC_FLAGS_QUERY_PENDING, &ec->flags));

    // Unknown event numbers are dropped; the next known one runs.
    raise_event(0x33);
    acpi_os_fake::run_queue();
    raise_event(0x0A);
    acpi_os_fake::run_queue();
    EXPECT_EQ(counter("\\Q50C"), 1u);
    EXPECT_EQ(counter("\\Q0AC"), 1u);
}

// The method of a handler runs as a GPE-type call, a callback as a
// notify-type call; the handler registered last for a number runs, and
// removing the number removes every handler of it.
int g_callback_runs;
int count_run(void *data)
{
    g_callback_runs += *static_cast<int *>(data);
    return 0;
}

TEST_F(ec_test, QueryHandlersLastRegisteredWins)
{
    acpi_ec *ec = bind();
    g_callback_runs = 0;
    int one_ = 1, hundred = 100;
    ASSERT_EQ(acpi_ec_add_query_handler(ec, 0x50, nullptr, count_run, &one_), 0);
    ASSERT_EQ(acpi_ec_add_query_handler(ec, 0x50, nullptr, count_run, &hundred), 0);

    model_.events.push_back(0x50);
    mutex_lock(&ec->mutex);
    set_bit(EC_FLAGS_QUERY_PENDING, &ec->flags);
    u8 value = 0;
    EXPECT_EQ(acpi_ec_sync_query(ec, &value), 0);
    mutex_unlock(&ec->mutex);
    EXPECT_EQ(value, 0x50);
    ASSERT_EQ(acpi_os_fake::m().queue_types.size(), 1u);
    EXPECT_EQ(acpi_os_fake::m().queue_types[0], OSL_NOTIFY_HANDLER);
    acpi_os_fake::run_queue();
    EXPECT_EQ(g_callback_runs, 100);
    EXPECT_EQ(counter("\\Q50C"), 0u);

    acpi_ec_remove_query_handler(ec, 0x50);
    raise_event(0x50);
    acpi_os_fake::run_queue();
    EXPECT_EQ(g_callback_runs, 100);
    EXPECT_EQ(counter("\\Q50C"), 0u); // the _Q50 method went too

    // A method handler is a GPE-type call.
    model_.events.push_back(0x0A);
    mutex_lock(&ec->mutex);
    EXPECT_EQ(acpi_ec_sync_query(ec, nullptr), 0);
    mutex_unlock(&ec->mutex);
    ASSERT_EQ(acpi_os_fake::m().queue_types.size(), 1u);
    EXPECT_EQ(acpi_os_fake::m().queue_types[0], OSL_GPE_HANDLER);
    acpi_os_fake::run_queue();
    EXPECT_EQ(counter("\\Q0AC"), 1u);
}

// An event pending at the end of a transaction is queried at once.
TEST_F(ec_test, EventPendingAfterATransactionIsQueriedAtOnce)
{
    acpi_ec *ec = bind();
    model_.events.push_back(0x0A);
    model_.raises_gpe = false; // nobody else would notice it
    u8 v;
    EXPECT_EQ(read_byte(ec, 0x80, &v), 0);
    EXPECT_EQ(model_.commands, (std::vector<u8>{0x80, 0x84}));
    acpi_os_fake::run_queue();
    EXPECT_EQ(counter("\\Q0AC"), 1u);
    EXPECT_FALSE(test_bit(EC_FLAGS_QUERY_PENDING, &ec->flags));
}

// ---- the address space ----------------------------------------------------------

// A 16-bit access enables burst mode, takes two consecutive addresses
// and disables burst mode (seen in the status) afterwards.
TEST_F(ec_test, WideAccessUsesBurstAndConsecutiveBytes)
{
    acpi_ec *ec = bind();
    model_.ram[0x90] = 0x34;
    model_.ram[0x91] = 0x12;
    u64 value = 0;
    EXPECT_EQ(acpi_ec_space_handler(ACPI_READ, 0x90, 16, &value, ec, nullptr), AE_OK);
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(model_.commands, (std::vector<u8>{0x82, 0x80, 0x80, 0x83}));
    EXPECT_EQ(model_.read_addrs, (std::vector<u8>{0x90, 0x91}));
    EXPECT_FALSE(model_.burst);

    // One byte: no burst.
    model_.commands.clear();
    value = 0;
    EXPECT_EQ(acpi_ec_space_handler(ACPI_READ, 0x90, 8, &value, ec, nullptr), AE_OK);
    EXPECT_EQ(value, 0x34u);
    EXPECT_EQ(model_.commands, (std::vector<u8>{0x80}));

    // Address 0xFF wraps to 0x00.
    model_.ram[0xFF] = 0xAB;
    model_.ram[0x00] = 0xCD;
    model_.read_addrs.clear();
    value = 0;
    EXPECT_EQ(acpi_ec_space_handler(ACPI_READ, 0xFF, 16, &value, ec, nullptr), AE_OK);
    EXPECT_EQ(model_.read_addrs, (std::vector<u8>{0xFF, 0x00}));
    EXPECT_EQ(value, 0xCDABu);

    // A 32-bit write.
    value = 0xDDCCBBAA;
    EXPECT_EQ(acpi_ec_space_handler(ACPI_WRITE, 0xA0, 32, &value, ec, nullptr), AE_OK);
    EXPECT_EQ(model_.write_addrs, (std::vector<u8>{0xA0, 0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(model_.ram[0xA0], 0xAA);
    EXPECT_EQ(model_.ram[0xA3], 0xDD);
}

TEST_F(ec_test, SpaceHandlerRefusesBadRequests)
{
    acpi_ec *ec = bind();
    u64 value = 0;
    struct {
        u32 function;
        acpi_physical_address address;
        u32 bits;
        u64 *value;
        void *ec;
    } cases[] = {
        {ACPI_READ, 0x100, 8, &value, ec},   // past the EC's 256 bytes
        {ACPI_READ, 0x10, 8, nullptr, ec},   // nowhere to put it
        {ACPI_READ, 0x10, 8, &value, nullptr},
        {2, 0x10, 8, &value, ec},            // neither read nor write
        {ACPI_READ, 0x10, 128, &value, ec},  // wider than the value
    };
    for (auto &c : cases)
        EXPECT_EQ(acpi_ec_space_handler(c.function, c.address, c.bits, c.value, c.ec, nullptr),
                  AE_BAD_PARAMETER)
            << c.address << " " << c.bits;
    EXPECT_TRUE(model_.commands.empty());
}

// The first byte that fails ends the access with its status: the bytes
// after it are not touched, and a later byte's success does not hide it.
TEST_F(ec_test, MultiByteAccessStopsAtTheFirstFailingByte)
{
    acpi_ec *ec = bind();
    model_.hang_addr = 0x11; // the controller chokes on this one address, once
    u64 value = 0;
    EXPECT_EQ(acpi_ec_space_handler(ACPI_READ, 0x10, 32, &value, ec, nullptr), AE_TIME);
    EXPECT_EQ(model_.read_addrs, (std::vector<u8>{0x10}));
    // Burst mode was still ended.
    EXPECT_EQ(model_.commands.back(), ACPI_EC_BURST_DISABLE);

    model_.commands.clear();
    model_.write_addrs.clear();
    value = 0x04030201;
    EXPECT_EQ(acpi_ec_space_handler(ACPI_WRITE, 0x10, 32, &value, ec, nullptr), AE_TIME);
    EXPECT_EQ(model_.write_addrs, (std::vector<u8>{0x10}));
    EXPECT_EQ(model_.ram[0x12], 0);
    EXPECT_EQ(model_.ram[0x13], 0);

    // Refused transactions become AE_BAD_PARAMETER.
    acpi_ec_block_transactions();
    EXPECT_EQ(acpi_ec_space_handler(ACPI_READ, 0x10, 8, &value, ec, nullptr), AE_BAD_PARAMETER);
    acpi_ec_unblock_transactions();
}

// AML reaches the EC through its region once the driver is bound.
TEST_F(ec_test, AmlFieldsReadAndWriteThroughTheController)
{
    bind(cat({method("\\RDTP", 0, false, ret(ref("\\_SB.EC0.TEMP"))),
              method("\\WRFN", 1, false, store(arg(0), ref("\\_SB.EC0.FAN0"))),
              method("\\RDWD", 0, false, ret(ref("\\_SB.EC0.WIDE")))}));
    model_.ram[0x80] = 42;
    EXPECT_EQ(eval("\\RDTP").integer, 42u);
    EXPECT_EQ(eval("\\WRFN", {int_arg(0x66)}).status, AE_OK);
    EXPECT_EQ(model_.ram[0x81], 0x66);
    model_.ram[0x90] = 0x78;
    model_.ram[0x91] = 0x56;
    EXPECT_EQ(eval("\\RDWD").integer, 0x5678u);
    // A controller that does not answer: AML sees the time-out.
    model_.stuck = true;
    EXPECT_EQ(eval("\\RDTP").status, AE_TIME);
}

// ---- finding the EC: ECDT, namespace, driver ------------------------------------

// QEMU's case: no ECDT, no PNP0C09 device: nothing is configured.
TEST_F(ec_test, NoEcdtAndNoDeviceConfiguresNothing)
{
    ASSERT_EQ(load_dsdt(scope("\\_SB", aml::device("PCI0", name("_HID", eisa_id("PNP0A03"))))), AE_OK);
    EXPECT_EQ(acpi_ec_ecdt_probe(), -ENODEV);
    EXPECT_EQ(boot_ec, nullptr);
    EXPECT_EQ(first_ec, nullptr);
    EXPECT_EQ(acpi_boot_ec_enable(), 0);
    EXPECT_EQ(g_gpe.handler, nullptr);
    EXPECT_EQ(acpi_ec_init(), 0);
    ASSERT_NE(g_registered_driver, nullptr);
    EXPECT_STREQ(g_registered_driver->name, "ec");
    EXPECT_STREQ(g_registered_driver->class_, "embedded_controller");
    EXPECT_STREQ(g_registered_driver->ids[0].id, "PNP0C09");
}

// The ECDT's EC serves AML at once; the driver then takes it over.
TEST_F(ec_test, EcdtBootEcIsHandedToTheDriver)
{
    ASSERT_EQ(load_dsdt(cat({name("\\Q50C", zero()), name("\\Q0AC", zero()), ec_device()})), AE_OK);
    g_ecdt = make_ecdt(0x66, 0x62, 0x17, "\\_SB.EC0");
    EXPECT_EQ(acpi_ec_ecdt_probe(), 0);
    EXPECT_TRUE(host_printk_logged("ACPI : EC: EC description table is found, configuring boot EC"));
    ASSERT_NE(boot_ec, nullptr);
    acpi_ec *boot = boot_ec;
    EXPECT_EQ(first_ec, boot);
    EXPECT_EQ(boot->handle, handle("\\_SB.EC0"));
    EXPECT_EQ(boot->command_addr, 0x66u);
    EXPECT_EQ(boot->data_addr, 0x62u);
    EXPECT_EQ(boot->gpe, 0x17u);
    // Usable now; no queries until the driver has set it up.
    model_.ram[0x80] = 9;
    u8 v;
    EXPECT_EQ(ec_read(0x80, &v), 0);
    EXPECT_EQ(v, 9);
    raise_event(0x50);
    EXPECT_TRUE(acpi_os_fake::m().queue.empty());
    model_.events.clear();
    EXPECT_EQ(acpi_boot_ec_enable(), 0); // already installed

    adev_.handle = handle("\\_SB.EC0");
    EXPECT_EQ(acpi_ec_add(&adev_), 0);
    EXPECT_EQ(adev_.driver_data, boot);
    EXPECT_EQ(boot_ec, nullptr);
    EXPECT_EQ(first_ec, boot);
    raise_event(0x50);
    acpi_os_fake::run_queue();
    EXPECT_EQ(counter("\\Q50C"), 1u);
}

// An ECDT whose path names nothing: the root handle stands in, and the
// driver still takes the EC over.
TEST_F(ec_test, EcdtWithUnknownPathKeepsTheRootHandle)
{
    ASSERT_EQ(load_dsdt(cat({name("\\Q50C", zero()), name("\\Q0AC", zero()), ec_device()})), AE_OK);
    g_ecdt = make_ecdt(0x66, 0x62, 0x17, "\\_SB.NOPE");
    EXPECT_EQ(acpi_ec_ecdt_probe(), 0);
    ASSERT_NE(boot_ec, nullptr);
    EXPECT_EQ(boot_ec->handle, ACPI_ROOT_OBJECT);
    acpi_ec *boot = boot_ec;
    adev_.handle = handle("\\_SB.EC0");
    EXPECT_EQ(acpi_ec_add(&adev_), 0);
    EXPECT_EQ(adev_.driver_data, boot);
    EXPECT_EQ(boot->handle, adev_.handle);
}

// Without an ECDT the namespace EC waits for acpi_boot_ec_enable (not
// an ASUS machine), then for the driver.
TEST_F(ec_test, NamespaceEcWithoutEcdt)
{
    ASSERT_EQ(load_dsdt(cat({name("\\Q50C", zero()), name("\\Q0AC", zero()), ec_device()})), AE_OK);
    EXPECT_EQ(acpi_ec_ecdt_probe(), -ENODEV);
    ASSERT_NE(boot_ec, nullptr);
    EXPECT_EQ(boot_ec->handle, handle("\\_SB.EC0"));
    EXPECT_EQ(first_ec, nullptr);
    EXPECT_EQ(g_gpe.handler, nullptr);
    acpi_ec *boot = boot_ec;
    EXPECT_EQ(acpi_boot_ec_enable(), 0);
    EXPECT_EQ(first_ec, boot);
    EXPECT_NE(g_gpe.handler, nullptr);
    adev_.handle = handle("\\_SB.EC0");
    EXPECT_EQ(acpi_ec_add(&adev_), 0);
    EXPECT_EQ(adev_.driver_data, boot);
}

// On ASUS machines with an _INI on the EC, it is installed early.
TEST_F(ec_test, AsusNamespaceEcIsInstalledEarly)
{
    ASSERT_EQ(load_dsdt(cat({ec_device(), scope("\\_SB.EC0", method("_INI", 0, false, {}))})), AE_OK);
    g_dmi[DMI_SYS_VENDOR] = "ASUSTeK Computer INC.";
    EXPECT_EQ(acpi_ec_ecdt_probe(), 0);
    ASSERT_NE(first_ec, nullptr);
    EXPECT_EQ(first_ec, boot_ec);
    EXPECT_EQ(first_ec->handle, handle("\\_SB.EC0"));
}

// A machine whose ECDT is checked against the namespace: the namespace's
// values win, with the message.
TEST_F(ec_test, ValidatedEcdtLosesToTheNamespace)
{
    ASSERT_EQ(load_dsdt(ec_device("EC0", 0x1C)), AE_OK);
    g_dmi[DMI_BIOS_VENDOR] = "ASUS";
    g_ecdt = make_ecdt(0x6C, 0x68, 0x17, "\\_SB.EC0");
    EXPECT_EQ(acpi_ec_ecdt_probe(), 0);
    ASSERT_NE(first_ec, nullptr);
    EXPECT_EQ(first_ec->command_addr, 0x66u);
    EXPECT_EQ(first_ec->data_addr, 0x62u);
    EXPECT_EQ(first_ec->gpe, 0x1Cu);
    EXPECT_TRUE(host_printk_logged("ACPI : EC: ASUSTek keeps feeding us with broken ECDT tables, which are "
                                   "very hard to workaround. Trying to use DSDT EC info instead."));
}

// Machines that must not search the namespace, and the quirks' other
// switches, as the DMI table sets them.
TEST_F(ec_test, DmiQuirks)
{
    ASSERT_EQ(load_dsdt(ec_device()), AE_OK);
    g_dmi[DMI_SYS_VENDOR] = "Hewlett-Packard";
    g_dmi[DMI_PRODUCT_NAME] = "HP Folio 13";
    EXPECT_EQ(acpi_ec_ecdt_probe(), -ENODEV);
    EXPECT_EQ(boot_ec, nullptr);

    acpi_ec_quirks_reset();
    g_dmi.clear();
    g_dmi[DMI_SYS_VENDOR] = "CLEVO Co.";
    g_dmi[DMI_PRODUCT_NAME] = "M720T/M730T";
    acpi_ec_ecdt_probe();
    EXPECT_EQ(ec_storm_threshold, 20u);

    // MSI: every transaction waits busy and starts after a 550 µs pause;
    // a single byte goes in burst mode.
    acpi_ec_quirks_reset();
    g_dmi.clear();
    g_dmi[DMI_CHASSIS_VENDOR] = "MICRO-STAR INTERNATIONAL";
    if (boot_ec)
        free_ec(boot_ec);
    boot_ec = nullptr;
    g_ecdt = make_ecdt(0x66, 0x62, 0x17, "\\_SB.EC0");
    EXPECT_EQ(acpi_ec_ecdt_probe(), 0);
    ASSERT_NE(first_ec, nullptr);
    u64 value = 0;
    model_.ram[0x80] = 5;
    EXPECT_EQ(acpi_ec_space_handler(ACPI_READ, 0x80, 8, &value, first_ec, nullptr), AE_OK);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(model_.commands, (std::vector<u8>{0x82, 0x80, 0x83}));
    EXPECT_GT(model_.busy_steps, 0);
    EXPECT_EQ(model_.sleep_steps, 0);
    EXPECT_EQ(model_.paused_us, 3 * 550ul);
}

// Samsung machines clear stale events when the driver binds and on resume.
TEST_F(ec_test, ClearOnResumeDrainsStaleEvents)
{
    g_dmi[DMI_SYS_VENDOR] = "SAMSUNG ELECTRONICS CO., LTD.";
    ASSERT_EQ(load_dsdt(cat({name("\\Q50C", zero()), name("\\Q0AC", zero()), ec_device()})), AE_OK);
    EXPECT_EQ(acpi_ec_ecdt_probe(), -ENODEV);
    model_.events = {0x50, 0x50, 0x0A};
    adev_.handle = handle("\\_SB.EC0");
    EXPECT_EQ(acpi_ec_add(&adev_), 0);
    EXPECT_TRUE(host_printk_logged("ACPI : EC: 3 stale EC events cleared"));
    EXPECT_TRUE(model_.events.empty());
    acpi_os_fake::run_queue();
    EXPECT_EQ(counter("\\Q50C"), 2u);

    // An EC that never stops raising events is drained at most 100 times.
    acpi_ec_block_transactions();
    model_.events.assign(150, 0x33);
    acpi_ec_unblock_transactions();
    EXPECT_TRUE(host_printk_logged("ACPI : EC: Warning: Maximum of 100 stale EC events cleared"));
    EXPECT_EQ(model_.events.size(), 50u);
}

// A device without _GPE is no EC; the boot EC it would have taken stays.
TEST_F(ec_test, DeviceWithoutGpeIsRefused)
{
    bytes crs = cat({io_port(0x62), io_port(0x66), {0x79, 0x00}});
    ASSERT_EQ(load_dsdt(scope("\\_SB", aml::device("EC1", cat({name("_HID", eisa_id("PNP0C09")),
                                                         name("_CRS", buffer(crs))})))),
              AE_OK);
    adev_.handle = handle("\\_SB.EC1");
    EXPECT_EQ(acpi_ec_add(&adev_), -EINVAL);
    EXPECT_EQ(adev_.driver_data, nullptr);
    EXPECT_EQ(first_ec, nullptr);
}

// A GPE handler that cannot be installed: the driver reports it.
TEST_F(ec_test, FailedGpeInstallIsReported)
{
    ASSERT_EQ(load_dsdt(ec_device()), AE_OK);
    g_gpe.install_result = AE_BAD_PARAMETER;
    adev_.handle = handle("\\_SB.EC0");
    EXPECT_EQ(acpi_ec_add(&adev_), -ENODEV);
    acpi_ec *ec = static_cast<acpi_ec *>(adev_.driver_data);
    ASSERT_NE(ec, nullptr);
    EXPECT_FALSE(test_bit(EC_FLAGS_HANDLERS_INSTALLED, &ec->flags));
    g_gpe.install_result = AE_OK;
}

} // namespace
} // namespace acpi_kit_testing
