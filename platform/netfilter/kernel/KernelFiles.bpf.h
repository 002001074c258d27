// How the BPF programs name a file: as stat() does (see platform/files/FileIdentity.h), the device that numbers
// its inode (a btrfs subvolume's own anonymous device, the superblock's elsewhere) and the inode. Shared by the
// programs that record who sends and who exec'd what.
#pragma once

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#define BTRFS_SUPER_MAGIC 0x9123683E

// Only the kernel's own layout of these is read (CO-RE relocates the fields to this kernel's offsets).
struct super_block {
    unsigned int s_dev;
    unsigned long s_magic;
} __attribute__((preserve_access_index));
struct inode {
    unsigned long i_ino;
    struct super_block* i_sb;
} __attribute__((preserve_access_index));
struct file {
    struct inode* f_inode;
} __attribute__((preserve_access_index));

// A btrfs inode around the file system's own: its subvolume numbers it, and stat() gives that subvolume's device.
struct btrfs_root {
    unsigned int anon_dev;
} __attribute__((preserve_access_index));
struct btrfs_inode {
    struct btrfs_root* root;
    struct inode vfs_inode;
} __attribute__((preserve_access_index));

// The kernel's encoding of the device (major << 20 | minor) that numbers the inode. On a kernel without btrfs
// loaded when the programs were, btrfs files are named by their superblock: stat() disagrees, and such a program
// is not identified (never taken for another).
static __always_inline __u32 file_device(struct inode* inode) {
    struct super_block* sb = BPF_CORE_READ(inode, i_sb);
    if (bpf_core_type_exists(struct btrfs_inode) && BPF_CORE_READ(sb, s_magic) == BTRFS_SUPER_MAGIC) {
        const struct btrfs_inode* outer =
            (const void*)((const char*)inode - bpf_core_field_offset(struct btrfs_inode, vfs_inode));
        struct btrfs_root* root = BPF_CORE_READ(outer, root);
        return BPF_CORE_READ(root, anon_dev);
    }
    return BPF_CORE_READ(sb, s_dev);
}
