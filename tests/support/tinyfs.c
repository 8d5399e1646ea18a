/* A tiny file system for tests that need a real FUSE mount: an empty, read-only root
 * folder. Run as "vt_tinyfs MOUNTPOINT": it mounts, goes to the background and serves
 * until the mount point is unmounted. */
#define FUSE_USE_VERSION 35

#include <errno.h>
#include <fuse.h>
#include <string.h>
#include <sys/stat.h>

static int tiny_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    (void)fi;
    if (strcmp(path, "/") != 0) return -ENOENT;
    memset(st, 0, sizeof *st);
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    return 0;
}

static int tiny_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset,
                        struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
    (void)offset;
    (void)fi;
    (void)flags;
    if (strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    return 0;
}

static const struct fuse_operations tiny_operations = {
    .getattr = tiny_getattr,
    .readdir = tiny_readdir,
};

int main(int argc, char *argv[]) {
    return fuse_main(argc, argv, &tiny_operations, NULL);
}
