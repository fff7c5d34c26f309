// Shared DMA buffers.
//
// An exporter wraps a buffer it owns in a `dma_buf`; the buffer is an
// anonymous file ("dmabuf"), so it travels between processes as a file
// descriptor and lives as long as some file reference does.  Importers
// attach their device and ask the exporter for a scatter table mapped
// for it; the processor reaches the buffer through the exporter's kernel
// mappings or a user mapping.  This layer owns the object, the file, the
// reference counts and the argument checks; all real work is the
// exporter's.  The global list's mutex covers the list of buffers, each
// buffer's mutex its attachments and its kernel mapping.
#pragma once

#include <tovix/types.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/dma-mapping.h>

struct device;
struct dma_buf;
struct dma_buf_attachment;
struct file;
struct seq_file;
struct sg_table;
struct vm_area_struct;

// The exporter's operations, in this order; optional ones may be empty.
struct dma_buf_ops {
    int (*attach)(struct dma_buf *, struct device *, struct dma_buf_attachment *); // optional; non-zero refuses
    void (*detach)(struct dma_buf *, struct dma_buf_attachment *);                 // optional
    struct sg_table *(*map_dma_buf)(struct dma_buf_attachment *, enum dma_data_direction);  // required
    void (*unmap_dma_buf)(struct dma_buf_attachment *, struct sg_table *, enum dma_data_direction); // required
    void (*release)(struct dma_buf *);                                              // required
    int (*begin_cpu_access)(struct dma_buf *, size_t, size_t, enum dma_data_direction); // optional
    void (*end_cpu_access)(struct dma_buf *, size_t, size_t, enum dma_data_direction);  // optional
    void *(*kmap_atomic)(struct dma_buf *, unsigned long);                          // required
    void (*kunmap_atomic)(struct dma_buf *, unsigned long, void *);                 // optional
    void *(*kmap)(struct dma_buf *, unsigned long);                                 // required
    void (*kunmap)(struct dma_buf *, unsigned long, void *);                        // optional
    int (*mmap)(struct dma_buf *, struct vm_area_struct *vma);                      // required
    void *(*vmap)(struct dma_buf *);                                                // optional
    void (*vunmap)(struct dma_buf *, void *vaddr);                                  // optional
};

struct dma_buf {
    size_t size;
    struct file *file; // its private data is this buffer
    struct list_head attachments; // newest first
    const struct dma_buf_ops *ops;
    struct mutex lock; // over attachments, vmapping_counter and vmap_ptr
    unsigned vmapping_counter;
    void *vmap_ptr;
    const char *exp_name;
    struct list_head list_node; // in the global list
    void *priv;
};

struct dma_buf_attachment {
    struct dma_buf *dmabuf;
    struct device *dev;
    struct list_head node;
    void *priv;
};

extern "C" {

// The buffer, or -EINVAL (missing priv, ops or a required operation),
// -ENOMEM, or the file's error.  `flags` are the file's open flags.
struct dma_buf *dma_buf_export_named(void *priv, const struct dma_buf_ops *ops, size_t size, int flags,
                                     const char *exp_name);
// A new descriptor for the buffer's file; the descriptor holds the
// reference the export made.
int dma_buf_fd(struct dma_buf *dmabuf, int flags);
// The buffer of a descriptor with a file reference held: -EBADF, -EINVAL
// for a file that is not a dma-buf.
struct dma_buf *dma_buf_get(int fd);
void dma_buf_put(struct dma_buf *dmabuf);

struct dma_buf_attachment *dma_buf_attach(struct dma_buf *dmabuf, struct device *dev);
void dma_buf_detach(struct dma_buf *dmabuf, struct dma_buf_attachment *dmabuf_attach);
struct sg_table *dma_buf_map_attachment(struct dma_buf_attachment *, enum dma_data_direction);
void dma_buf_unmap_attachment(struct dma_buf_attachment *, struct sg_table *, enum dma_data_direction);

int dma_buf_begin_cpu_access(struct dma_buf *dma_buf, size_t start, size_t len, enum dma_data_direction dir);
void dma_buf_end_cpu_access(struct dma_buf *dma_buf, size_t start, size_t len, enum dma_data_direction dir);
void *dma_buf_kmap_atomic(struct dma_buf *, unsigned long);
void dma_buf_kunmap_atomic(struct dma_buf *, unsigned long, void *);
void *dma_buf_kmap(struct dma_buf *, unsigned long);
void dma_buf_kunmap(struct dma_buf *, unsigned long, void *);

// Maps pages from `pgoff` of the buffer into the area: -EINVAL, -EOVERFLOW,
// or the exporter's result.
int dma_buf_mmap(struct dma_buf *, struct vm_area_struct *, unsigned long pgoff);
void *dma_buf_vmap(struct dma_buf *);
void dma_buf_vunmap(struct dma_buf *, void *vaddr);

// A read-only file in debugfs's "dma_buf" directory printed by `show`.
int dma_buf_debugfs_create_file(const char *name, int (*show)(struct seq_file *));

} // extern "C"
