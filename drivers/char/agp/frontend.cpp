// /dev/agpgart: one process at a time controls the bridge, allocates
// blocks into its pool, binds them, maps the whole aperture and grants
// other processes (clients) mappings of page ranges of it.
//
// Every open, release, command and map runs wholly under `agp_fe`'s
// mutex, which also serialises the core's bind, unbind and allocation for
// the device file's users.  Processes are named by their process id (the
// thread-group leader's), recorded when a file is opened.
#include <initializer_list>

#include <tovix/agp_backend.h>
#include <tovix/bitops.h>
#include <tovix/capability.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/miscdevice.h>
#include <tovix/mm.h>
#include <tovix/mutex.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/uaccess.h>
#include <tovix/x86/pat.h>
#include <uapi/tovix/agpgart.h>

#include "agp.h"

// The operation tables name only the slots this device serves.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Bits of `access_flags`.
constexpr unsigned long AGP_FF_ALLOW_CLIENT = 0;
constexpr unsigned long AGP_FF_ALLOW_CONTROLLER = 1;
constexpr unsigned long AGP_FF_IS_CLIENT = 2;
constexpr unsigned long AGP_FF_IS_CONTROLLER = 3;
constexpr unsigned long AGP_FF_IS_VALID = 4;

struct agp_file_private {
    struct agp_file_private *next;
    struct agp_file_private *prev;
    pid_t my_pid;
    bitmap_word access_flags;
};

struct agp_segment_priv {
    off_t pg_start;
    size_t pg_count;
    pgprot_t prot;
};

struct agp_client {
    struct agp_client *next;
    struct agp_client *prev;
    pid_t pid;
    int num_segments;
    struct agp_segment_priv **segments;
};

struct agp_controller {
    struct agp_controller *next;
    struct agp_controller *prev;
    pid_t pid;
    int num_clients;
    struct agp_memory *pool;
    struct agp_client *clients;
};

struct agp_front_data {
    struct mutex agp_mutex;
    struct agp_controller *current_controller;
    struct agp_controller *controllers;
    struct agp_file_private *file_priv_list;
    bool backend_acquired;
};

agp_front_data agp_fe;

pid_t current_process_id() { return current->tgid; }

// ---- doubly linked lists through next/prev, head insertion

template <typename T> void list_push_head(T **head, T *item)
{
    item->prev = nullptr;
    item->next = *head;
    if (*head)
        (*head)->prev = item;
    *head = item;
}

template <typename T> void list_unlink(T **head, T *item)
{
    if (item->prev)
        item->prev->next = item->next;
    else if (*head == item)
        *head = item->next;
    if (item->next)
        item->next->prev = item->prev;
    item->next = item->prev = nullptr;
}

// ---- memory pool

struct agp_memory *agp_find_mem_by_key(int key)
{
    if (!agp_fe.current_controller)
        return nullptr;
    for (struct agp_memory *m = agp_fe.current_controller->pool; m; m = m->next)
        if (m->key == key)
            return m;
    return nullptr;
}

void agp_remove_from_pool(struct agp_memory *temp)
{
    // The block must still be in the pool: a key given twice frees once.
    if (agp_find_mem_by_key(temp->key) != temp)
        return;
    list_unlink(&agp_fe.current_controller->pool, temp);
    agp_free_memory(temp);
}

// ---- files, clients and segments

// Sets (or clears) `bits` on every open file of `pid`.
void agp_files_of_pid(pid_t pid, std::initializer_list<unsigned long> bits, bool set)
{
    for (struct agp_file_private *p = agp_fe.file_priv_list; p; p = p->next) {
        if (p->my_pid != pid)
            continue;
        for (unsigned long b : bits) {
            if (set)
                set_bit(b, &p->access_flags);
            else
                clear_bit(b, &p->access_flags);
        }
    }
}

struct agp_client *agp_find_client_in_controller(struct agp_controller *controller, pid_t pid)
{
    if (!controller)
        return nullptr;
    for (struct agp_client *c = controller->clients; c; c = c->next)
        if (c->pid == pid)
            return c;
    return nullptr;
}

struct agp_client *agp_find_client_by_pid(pid_t pid)
{
    return agp_find_client_in_controller(agp_fe.current_controller, pid);
}

struct agp_controller *agp_find_controller_by_pid(pid_t pid)
{
    for (struct agp_controller *c = agp_fe.controllers; c; c = c->next)
        if (c->pid == pid)
            return c;
    return nullptr;
}

struct agp_controller *agp_find_controller_for_client(pid_t pid)
{
    for (struct agp_controller *c = agp_fe.controllers; c; c = c->next)
        if (agp_find_client_in_controller(c, pid))
            return c;
    return nullptr;
}

void agp_free_segments(struct agp_client *client)
{
    if (client->segments) {
        kfree(*client->segments);
        kfree(client->segments);
        client->segments = nullptr;
    }
    client->num_segments = 0;
}

int agp_remove_client(pid_t pid)
{
    struct agp_controller *controller = agp_find_controller_for_client(pid);
    if (!controller)
        return -EINVAL;
    struct agp_client *client = agp_find_client_in_controller(controller, pid);
    list_unlink(&controller->clients, client);
    controller->num_clients--;
    agp_free_segments(client);
    kfree(client);
    return 0;
}

struct agp_client *agp_create_client(pid_t id)
{
    auto *client = static_cast<struct agp_client *>(kzalloc(sizeof(struct agp_client), GFP_KERNEL_CTX));
    if (!client)
        return nullptr;
    client->pid = id;
    list_push_head(&agp_fe.current_controller->clients, client);
    agp_fe.current_controller->num_clients++;
    return client;
}

pgprot_t agp_convert_mmap_flags(int prot)
{
    unsigned long vm_flags = VMA_SHARED;
    if (prot & AGP_PROT_READ)
        vm_flags |= VMA_READ;
    if (prot & AGP_PROT_WRITE)
        vm_flags |= VMA_WRITE;
    if (prot & AGP_PROT_EXEC)
        vm_flags |= VMA_EXEC;
    return vm_get_page_prot(vm_flags);
}

// Replaces the client's segments with `region`'s; the user copy in
// `region` is freed whatever happens.
int agp_create_segment(struct agp_client *client, struct agp_segment *user_seg, u32 count)
{
    auto *seg = static_cast<struct agp_segment_priv *>(
        kzalloc(sizeof(struct agp_segment_priv) * count, GFP_KERNEL_CTX));
    if (!seg) {
        kfree(user_seg);
        return -ENOMEM;
    }
    for (u32 i = 0; i < count; i++) {
        seg[i].pg_start = user_seg[i].pg_start;
        seg[i].pg_count = user_seg[i].pg_count;
        seg[i].prot = agp_convert_mmap_flags(user_seg[i].prot);
    }
    kfree(user_seg);
    auto *holder = static_cast<struct agp_segment_priv **>(kzalloc(sizeof(struct agp_segment_priv *), GFP_KERNEL_CTX));
    if (!holder) {
        kfree(seg);
        return -ENOMEM;
    }
    *holder = seg;
    agp_free_segments(client);
    client->segments = holder;
    client->num_segments = static_cast<int>(count);
    return 0;
}

// ---- controllers

void agp_controller_make_current(struct agp_controller *controller)
{
    for (struct agp_client *c = controller->clients; c; c = c->next)
        agp_files_of_pid(c->pid, {AGP_FF_IS_VALID, AGP_FF_IS_CLIENT}, true);
    agp_fe.current_controller = controller;
}

int agp_controller_release_current(struct agp_controller *controller, struct agp_file_private *controller_priv)
{
    clear_bit(AGP_FF_IS_VALID, &controller_priv->access_flags);
    for (struct agp_client *c = controller->clients; c; c = c->next)
        agp_files_of_pid(c->pid, {AGP_FF_IS_VALID}, false);
    agp_fe.current_controller = nullptr;
    agp_backend_release(agp_bridge);
    return 0;
}

void agp_remove_all_memory(struct agp_controller *controller)
{
    struct agp_memory *m = controller->pool;
    while (m) {
        struct agp_memory *next = m->next;
        agp_free_memory(m);
        m = next;
    }
    controller->pool = nullptr;
}

void agp_remove_all_clients(struct agp_controller *controller)
{
    struct agp_client *c = controller->clients;
    while (c) {
        struct agp_client *next = c->next;
        agp_free_segments(c);
        agp_files_of_pid(c->pid, {AGP_FF_IS_VALID, AGP_FF_IS_CLIENT}, false);
        kfree(c);
        c = next;
    }
    controller->clients = nullptr;
    controller->num_clients = 0;
}

void agp_remove_controller(struct agp_controller *controller)
{
    list_unlink(&agp_fe.controllers, controller);
    agp_remove_all_memory(controller);
    agp_remove_all_clients(controller);
    if (agp_fe.current_controller == controller) {
        agp_fe.current_controller = nullptr;
        agp_fe.backend_acquired = false;
        agp_backend_release(agp_bridge);
    }
    kfree(controller);
}

// ---- commands

int agpioc_info_wrap(void __user *arg)
{
    struct agp_kern_info kerninfo;
    agp_copy_info(agp_bridge, &kerninfo);
    struct agp_info userinfo = {};
    userinfo.version.major = kerninfo.version.major;
    userinfo.version.minor = kerninfo.version.minor;
    if (kerninfo.device)
        userinfo.bridge_id = kerninfo.device->vendor | (static_cast<u32>(kerninfo.device->device) << 16);
    userinfo.agp_mode = static_cast<u32>(kerninfo.mode);
    userinfo.aper_base = static_cast<u32>(kerninfo.aper_base);
    userinfo.aper_size = static_cast<u32>(kerninfo.aper_size);
    userinfo.pg_total = userinfo.pg_system = static_cast<u32>(kerninfo.max_memory);
    userinfo.pg_used = static_cast<u32>(kerninfo.current_memory);
    if (copy_to_user(arg, &userinfo, sizeof(userinfo)))
        return -EFAULT;
    return 0;
}

int agpioc_acquire_wrap(struct agp_file_private *priv)
{
    if (!test_bit(AGP_FF_ALLOW_CONTROLLER, &priv->access_flags))
        return -EPERM;
    if (agp_fe.current_controller)
        return -EBUSY;
    if (!agp_bridge)
        return -ENODEV;
    if (atomic_read(&agp_bridge->agp_in_use))
        return -EBUSY;
    atomic_inc(&agp_bridge->agp_in_use);
    agp_fe.backend_acquired = true;

    struct agp_controller *controller = agp_find_controller_by_pid(priv->my_pid);
    if (!controller) {
        controller = static_cast<struct agp_controller *>(kzalloc(sizeof(struct agp_controller), GFP_KERNEL_CTX));
        if (!controller) {
            agp_fe.backend_acquired = false;
            agp_backend_release(agp_bridge);
            return -ENOMEM;
        }
        controller->pid = priv->my_pid;
        list_push_head(&agp_fe.controllers, controller);
    }
    agp_controller_make_current(controller);
    set_bit(AGP_FF_IS_CONTROLLER, &priv->access_flags);
    set_bit(AGP_FF_IS_VALID, &priv->access_flags);
    return 0;
}

int agpioc_release_wrap(struct agp_file_private *priv)
{
    return agp_controller_release_current(agp_fe.current_controller, priv);
}

int agpioc_setup_wrap(void __user *arg)
{
    struct agp_setup mode;
    if (copy_from_user(&mode, arg, sizeof(mode)))
        return -EFAULT;
    agp_enable(agp_bridge, mode.agp_mode);
    return 0;
}

int agpioc_reserve_wrap(void __user *arg)
{
    struct agp_region reserve;
    if (copy_from_user(&reserve, arg, sizeof(reserve)))
        return -EFAULT;
    // 12 bytes a segment: a count past this wraps the copy's size.
    if (reserve.seg_count > 0x15555554u)
        return -EFAULT;

    struct agp_client *client = agp_find_client_by_pid(reserve.pid);
    if (reserve.seg_count == 0) {
        agp_files_of_pid(reserve.pid, {AGP_FF_IS_CLIENT, AGP_FF_IS_VALID}, true);
        if (!client)
            return 0;
        return agp_remove_client(reserve.pid);
    }
    if (reserve.seg_count >= AGP_MAX_SEGMENTS)
        return -EINVAL;

    size_t bytes = sizeof(struct agp_segment) * reserve.seg_count;
    auto *segment = static_cast<struct agp_segment *>(kmalloc(bytes, GFP_KERNEL_CTX));
    if (!segment)
        return -ENOMEM;
    if (copy_from_user(segment, reinterpret_cast<void __user *>(static_cast<uintptr_t>(reserve.seg_list)), bytes)) {
        kfree(segment);
        return -EFAULT;
    }
    if (!client) {
        client = agp_create_client(reserve.pid);
        if (!client) {
            kfree(segment);
            return -ENOMEM;
        }
        agp_files_of_pid(reserve.pid, {AGP_FF_IS_CLIENT, AGP_FF_IS_VALID}, true);
    }
    return agp_create_segment(client, segment, reserve.seg_count);
}

int agpioc_allocate_wrap(void __user *arg)
{
    struct agp_allocate alloc;
    if (copy_from_user(&alloc, arg, sizeof(alloc)))
        return -EFAULT;
    if (alloc.type >= AGP_USER_TYPES)
        return -EINVAL;
    struct agp_memory *memory = agp_allocate_memory(agp_bridge, alloc.pg_count, alloc.type);
    if (!memory)
        return -ENOMEM;
    list_push_head(&agp_fe.current_controller->pool, memory);
    alloc.key = memory->key;
    alloc.physical = memory->physical;
    if (copy_to_user(arg, &alloc, sizeof(alloc))) {
        list_unlink(&agp_fe.current_controller->pool, memory);
        agp_free_memory(memory);
        return -EFAULT;
    }
    return 0;
}

int agpioc_deallocate_wrap(int key)
{
    struct agp_memory *memory = agp_find_mem_by_key(key);
    if (!memory)
        return -EINVAL;
    agp_remove_from_pool(memory);
    return 0;
}

int agpioc_bind_wrap(void __user *arg)
{
    struct agp_bind bind_info;
    if (copy_from_user(&bind_info, arg, sizeof(bind_info)))
        return -EFAULT;
    struct agp_memory *memory = agp_find_mem_by_key(bind_info.key);
    if (!memory)
        return -EINVAL;
    return agp_bind_memory(memory, bind_info.pg_start);
}

int agpioc_unbind_wrap(void __user *arg)
{
    struct agp_unbind unbind;
    if (copy_from_user(&unbind, arg, sizeof(unbind)))
        return -EFAULT;
    struct agp_memory *memory = agp_find_mem_by_key(unbind.key);
    if (!memory)
        return -EINVAL;
    return agp_unbind_memory(memory);
}

// ---- file operations

class fe_lock {
public:
    fe_lock() { mutex_lock(&agp_fe.agp_mutex); }
    ~fe_lock() { mutex_unlock(&agp_fe.agp_mutex); }
    fe_lock(const fe_lock &) = delete;
    fe_lock &operator=(const fe_lock &) = delete;
};

long agp_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *priv = static_cast<struct agp_file_private *>(file->private_data);
    void __user *uarg = reinterpret_cast<void __user *>(arg);
    fe_lock guard;

    if (!agp_fe.current_controller && cmd != AGPIOC_ACQUIRE)
        return -EINVAL;
    if (!agp_fe.backend_acquired && cmd != AGPIOC_ACQUIRE)
        return -EBUSY;
    if (cmd != AGPIOC_ACQUIRE) {
        if (!test_bit(AGP_FF_IS_CONTROLLER, &priv->access_flags))
            return -EPERM;
        // The opener's process counts, not the calling thread's.
        if (agp_fe.current_controller->pid != priv->my_pid)
            return -EBUSY;
    }

    switch (cmd) {
    case AGPIOC_INFO:
        return agpioc_info_wrap(uarg);
    case AGPIOC_ACQUIRE:
        return agpioc_acquire_wrap(priv);
    case AGPIOC_RELEASE:
        return agpioc_release_wrap(priv);
    case AGPIOC_SETUP:
        return agpioc_setup_wrap(uarg);
    case AGPIOC_RESERVE:
        return agpioc_reserve_wrap(uarg);
    case AGPIOC_PROTECT:
        return -EINVAL;
    case AGPIOC_ALLOCATE:
        return agpioc_allocate_wrap(uarg);
    case AGPIOC_DEALLOCATE:
        return agpioc_deallocate_wrap(static_cast<int>(arg));
    case AGPIOC_BIND:
        return agpioc_bind_wrap(uarg);
    case AGPIOC_UNBIND:
        return agpioc_unbind_wrap(uarg);
    default:
        return -ENOTTY;
    }
}

int agp_mmap(struct file *file, struct vm_area_struct *vma)
{
    auto *priv = static_cast<struct agp_file_private *>(file->private_data);
    fe_lock guard;

    if (!agp_fe.backend_acquired || !test_bit(AGP_FF_IS_VALID, &priv->access_flags))
        return -EPERM;

    struct agp_kern_info kerninfo;
    agp_copy_info(agp_bridge, &kerninfo);
    // In 64 bits: a page offset near the top of the 32-bit space must not
    // wrap back into the aperture.
    u64 aper_bytes = static_cast<u64>(kerninfo.aper_size) * 0x100000;
    u64 offset = static_cast<u64>(vma->vm_pgoff) << PAGE_SHIFT;
    u64 size = vma->vm_end - vma->vm_start;

    u64 map_from;
    if (test_bit(AGP_FF_IS_CLIENT, &priv->access_flags)) {
        if (offset > aper_bytes || size > aper_bytes - offset)
            return -EINVAL;
        struct agp_client *client = agp_find_client_by_pid(current_process_id());
        if (!client)
            return -EPERM;
        bool found = false;
        struct agp_segment_priv *seg = client->segments ? *client->segments : nullptr;
        for (int i = 0; seg && i < client->num_segments; i++) {
            if (static_cast<u64>(seg[i].pg_start) == (offset >> PAGE_SHIFT) &&
                static_cast<u64>(seg[i].pg_count) == (size >> PAGE_SHIFT) &&
                pgprot_val(seg[i].prot) == pgprot_val(vma->vm_page_prot)) {
                found = true;
                break;
            }
        }
        if (!found)
            return -EINVAL;
        map_from = kerninfo.aper_base + offset;
    } else if (test_bit(AGP_FF_IS_CONTROLLER, &priv->access_flags)) {
        if (size != aper_bytes)
            return -EINVAL;
        map_from = kerninfo.aper_base;
    } else {
        return -EPERM;
    }

    if (kerninfo.vm_ops) {
        vma->vm_ops = kerninfo.vm_ops;
        return 0;
    }
    if (remap_pfn_range(vma, vma->vm_start, static_cast<unsigned long>(map_from >> PAGE_SHIFT),
                        static_cast<unsigned long>(size), pgprot_writecombine(vma->vm_page_prot)))
        return -EAGAIN;
    return 0;
}

int agp_release(struct inode *, struct file *file)
{
    auto *priv = static_cast<struct agp_file_private *>(file->private_data);
    fe_lock guard;

    if (test_bit(AGP_FF_IS_CONTROLLER, &priv->access_flags)) {
        struct agp_controller *controller = agp_find_controller_by_pid(priv->my_pid);
        if (controller) {
            if (controller == agp_fe.current_controller)
                agp_controller_release_current(controller, priv);
            agp_remove_controller(controller);
        }
    }
    if (test_bit(AGP_FF_IS_CLIENT, &priv->access_flags))
        agp_remove_client(priv->my_pid);

    list_unlink(&agp_fe.file_priv_list, priv);
    kfree(priv);
    file->private_data = nullptr;
    return 0;
}

int agp_open(struct inode *inode, struct file *file)
{
    if (iminor(inode) != static_cast<unsigned>(AGPGART_MINOR))
        return -ENXIO;
    fe_lock guard;
    auto *priv = static_cast<struct agp_file_private *>(kzalloc(sizeof(struct agp_file_private), GFP_KERNEL_CTX));
    if (!priv)
        return -ENOMEM;
    set_bit(AGP_FF_ALLOW_CLIENT, &priv->access_flags);
    priv->my_pid = current_process_id();
    if (capable(CAP_SYS_RAWIO))
        set_bit(AGP_FF_ALLOW_CONTROLLER, &priv->access_flags);
    if (agp_find_client_by_pid(priv->my_pid)) {
        set_bit(AGP_FF_IS_CLIENT, &priv->access_flags);
        set_bit(AGP_FF_IS_VALID, &priv->access_flags);
    }
    file->private_data = priv;
    list_push_head(&agp_fe.file_priv_list, priv);
    return 0;
}

ssize_t agp_read(struct file *, char *, size_t, loff_t *) { return -EINVAL; }
ssize_t agp_write(struct file *, const char *, size_t, loff_t *) { return -EINVAL; }

const struct file_operations agp_fops = {
    .owner = nullptr,
    .llseek = no_llseek,
    .read = agp_read,
    .write = agp_write,
    .unlocked_ioctl = agp_ioctl,
    .mmap = agp_mmap,
    .open = agp_open,
    .release = agp_release,
};

struct miscdevice agp_miscdev = {.minor = AGPGART_MINOR, .name = "agpgart", .fops = &agp_fops};

} // namespace

extern "C" {

int agp_frontend_initialize(void)
{
    agp_fe = {};
    mutex_init(&agp_fe.agp_mutex);
    if (misc_register(&agp_miscdev)) {
        pr_err("agpgart: unable to get minor: %d\n", AGPGART_MINOR);
        return -EIO;
    }
    return 0;
}

void agp_frontend_cleanup(void) { misc_deregister(&agp_miscdev); }

} // extern "C"
