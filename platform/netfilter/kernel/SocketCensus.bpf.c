// Lists every socket descriptor of every process, with the process and the program it runs: one pass over the
// kernel's task and descriptor tables (a BPF iterator the host reads), which costs a small part of what a walk
// over /proc does. A thread that shares its process's descriptor table is not listed again.
#include <linux/bpf.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "KernelFiles.bpf.h"
#include "SocketHolderRecord.h"

#define S_IFMT 00170000
#define S_IFSOCK 0140000

// Only the kernel's own layout of these is read (CO-RE relocates the fields to this kernel's offsets).
struct inode___mode {
    unsigned short i_mode;
} __attribute__((preserve_access_index));
struct mm_struct {
    struct file* exe_file;
} __attribute__((preserve_access_index));
struct task_struct {
    int pid;
    int tgid;
    struct mm_struct* mm;
} __attribute__((preserve_access_index));
struct seq_file;
struct bpf_iter_meta {
    struct seq_file* seq;
} __attribute__((preserve_access_index));
struct bpf_iter__task_file {
    struct bpf_iter_meta* meta;
    struct task_struct* task;
    __u32 fd;
    struct file* file;
} __attribute__((preserve_access_index));

SEC("iter/task_file")
int socket_holders(struct bpf_iter__task_file* ctx) {
    struct task_struct* task = ctx->task;
    struct file* file = ctx->file;
    if (!task || !file) {
        return 0;
    }
    struct inode* inode = BPF_CORE_READ(file, f_inode);
    const unsigned short mode = BPF_CORE_READ((struct inode___mode*)inode, i_mode);
    if ((mode & S_IFMT) != S_IFSOCK) {
        return 0;
    }
    struct socket_holder_record record = {};
    record.socket = BPF_CORE_READ(inode, i_ino);
    record.tgid = (__u32)BPF_CORE_READ(task, tgid);
    record.tid = (__u32)BPF_CORE_READ(task, pid);
    record.descriptor = ctx->fd;
    struct inode* program = BPF_CORE_READ(task, mm, exe_file, f_inode);
    if (program) {
        record.exeInode = BPF_CORE_READ(program, i_ino);
        record.exeDevice = file_device(program);
    }
    bpf_seq_write(ctx->meta->seq, &record, sizeof record);
    return 0;
}

char LICENSE[] SEC("license") = "GPL";
