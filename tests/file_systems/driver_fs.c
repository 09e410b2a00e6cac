// SPDX-License-Identifier: Zlib
//
// driver_fs: a FUSE file system of the tests' own. It passes every request
// through to a backing folder, and its options make it answer as a given
// driver answers where a save or a load must cope: names refused, permission
// changes refused or ignored, short reads, stale handles, a slow server.
// Each answer is the driver's own, as its source (Linux 6.1's, for the
// kernel's drivers) or a run of it shows; the comment at each option says
// which. It serves until unmounted or sent SIGTERM.
//
//   driver_fs BACKING MOUNTPOINT [-s] [-o OPTION[,OPTION...]]
//
// -s serves one request at a time. Options (any number, combined):
//   names=eilseq   a name that is not valid UTF-8 is refused with EILSEQ at
//                  every step (exfat-fuse, ntfs-3g)
//   names=vfat     such a name is refused with EINVAL where it would be made
//                  (create, rename's target: vfat_add_entry ->
//                  xlate_to_uni -> utf8s_to_utf16s), and is not found
//                  (ENOENT) where it is looked up (vfat_find ->
//                  fat_search_long matches no name on the volume)
//                  [fs/fat/namei_vfat.c, utf8=1]
//   names=exfat    such a name is refused at every step, the path walk's
//                  name hash (exfat_utf8_d_hash) failing first, with the
//                  error of utf8_to_utf32 at its first bad sequence:
//                  EOVERFLOW where the sequence runs past the name's end,
//                  EILSEQ otherwise [fs/exfat/namei.c, fs/nls/nls_base.c,
//                  iocharset=utf8]
//   names=eperm    such a name is not found (ENOENT); making it is refused
//                  with EPERM, and a rename to it removes its source first,
//                  as fusefat answers (which refuses every byte above 0x7F
//                  so, UTF-8 or not: here the name Windows writes is taken)
//   names=smb      such a name is refused with ENOENT at every step, the
//                  source of a refused rename staying: the client sends each
//                  byte that is not UTF-8 as '?', a wildcard that the server
//                  refuses (STATUS_OBJECT_NAME_INVALID), which the client
//                  maps to ENOENT [fs/smb/client/cifs_unicode.c
//                  cifsConvertToUTF16, fs/smb/client/smb2maperror.c]
//   fold_case      names that differ only in the case of ASCII letters are
//                  one name, as vfat with utf8=1 compares them (vfat_cmpi
//                  and fat_search_long: nls_strnicmp over the utf8 table,
//                  which folds ASCII alone) [fs/fat/namei_vfat.c,
//                  fs/fat/dir.c]; exFAT's up-case table, fusefat and SMB
//                  servers fold these letters too
//   chmod=enosys   a mode change is refused with ENOSYS (fusefat: no chmod)
//   chmod=eperm    a mode change is refused with EPERM (bindfs --chmod-deny)
//   chmod=ignore   a mode change succeeds and changes nothing (bindfs
//                  --chmod-ignore; vfat and exFAT drop a mode that the
//                  mount's masks cannot hold: fat_setattr, exfat_setattr
//                  [fs/fat/file.c, fs/exfat/file.c])
//   chown=eperm    an owner or group change is refused with EPERM, even to
//                  the file's own owner and group (bindfs --chown-deny
//                  --chgrp-deny)
//   xattr=ro       every extended attribute change, an access ACL's among
//                  them, is refused with EACCES (bindfs --xattr-ro)
//   xattr=none     no extended attributes at all: the kernel, told ENOSYS
//                  once, answers EOPNOTSUPP (fusefat; fs/fuse/xattr.c)
//   short_reads=N  files open with direct_io and each read returns at most N
//                  bytes, which the kernel hands to the reader as they are
//                  (fuse_direct_io in fs/fuse/file.c), as a network file
//                  system returns what has arrived
//   estale         an open of a file that is no longer at the name it was
//                  looked up by (a rename replaced it) is refused with
//                  ESTALE, as a server that names files by path answers
//                  (sshfs, through libfuse's path layer; an NFS server's
//                  stale handle); the kernel tries such an open once more
//                  (do_filp_open in fs/namei.c)
//   busy_targets   a rename over a file that some opener holds open is
//                  refused with EACCES, and the file is unlinked first: a
//                  samba server refuses to replace an open file
//                  (STATUS_ACCESS_DENIED), and the cifs client then unlinks
//                  the target itself, the name going once the opener closes
//                  it, and tries the rename once more, refused again while
//                  the file is still open [fs/smb/client/inode.c
//                  cifs_rename2]; here the name goes at once
//   delay=MS       each request waits MS milliseconds before it is served
//                  (a slow server, one round trip a request)
//   log=FILE       each request served appends a line to FILE: its kind
//                  (LOOKUP, OPEN, READ, ...), for tests that count them; an
//                  open refused as stale adds a line STALE
//   entry_timeout=S, attr_timeout=S
//                  how long the kernel may keep names and attributes (1 s by
//                  default; 0 turns the kernel's caches off, so that every
//                  look and open reaches the file system)
// Files are made as the daemon's user (root in the tests); the kernel checks
// permissions (default_permissions), and other users may enter
// (allow_other).
#define _GNU_SOURCE
#define FUSE_USE_VERSION 312

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <limits.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

enum names { NAMES_ANY, NAMES_EILSEQ, NAMES_VFAT, NAMES_EXFAT, NAMES_EPERM, NAMES_SMB };
enum change { CHANGE_DONE, CHANGE_ENOSYS, CHANGE_EPERM, CHANGE_IGNORED };

struct options {
  char *names, *chmod, *chown, *xattr, *log;
  int fold_case, short_reads, estale, busy_targets, delay;
  double entry_timeout, attr_timeout;
  const char *backing, *mountpoint;  // the command line's two operands
  int single_threaded;               // -s
};

#define OPTION(template, field) \
  { template, offsetof(struct options, field), 1 }
static const struct fuse_opt OPTIONS[] = {OPTION("names=%s", names),
                                          OPTION("fold_case", fold_case),
                                          OPTION("chmod=%s", chmod),
                                          OPTION("chown=%s", chown),
                                          OPTION("xattr=%s", xattr),
                                          OPTION("short_reads=%d", short_reads),
                                          OPTION("estale", estale),
                                          OPTION("busy_targets", busy_targets),
                                          OPTION("delay=%d", delay),
                                          OPTION("log=%s", log),
                                          OPTION("entry_timeout=%lf", entry_timeout),
                                          OPTION("attr_timeout=%lf", attr_timeout),
                                          FUSE_OPT_KEY("-s", 0),
                                          FUSE_OPT_END};

// A file or folder the kernel holds a node of: the backing file, held open
// (O_PATH) so that its inode number stays its own, and the name it was last
// given, for the stale check.
struct node {
  struct node *next;
  int fd;
  dev_t dev;
  ino_t ino;
  uint64_t lookups;
  int opens;      // files open on it, for busy_targets
  int folder_fd;  // O_PATH of the folder it was last named in; -1 for the root
  char *name;
};

static struct {
  struct options opt;
  enum names names;
  enum change chmod;
  int chown_refused, xattr_read_only;
  int log_fd;
  pthread_mutex_t lock;  // the node list, and names given
  struct node root;      // the list's head
} fs = {.log_fd = -1, .lock = PTHREAD_MUTEX_INITIALIZER, .root = {.folder_fd = -1}};

static struct node *node_of(fuse_ino_t ino) { return ino == FUSE_ROOT_ID ? &fs.root : (struct node *)(uintptr_t)ino; }

// The backing file of an O_PATH descriptor, for calls that take a path.
struct proc_path {
  char text[32];
};
static struct proc_path proc_path(int fd) {
  struct proc_path p;
  snprintf(p.text, sizeof p.text, "/proc/self/fd/%d", fd);
  return p;
}

static void log_line(const char *what) {
  if (fs.log_fd < 0) return;
  char line[32];
  const int n = snprintf(line, sizeof line, "%s\n", what);
  const ssize_t written = write(fs.log_fd, line, (size_t)n);  // O_APPEND: one line at a time
  (void)written;
}

// Every request is counted, and on a slow server waits for its round trip.
static void served(const char *request) {
  log_line(request);
  if (fs.opt.delay > 0) {
    struct timespec left = {fs.opt.delay / 1000, (long)(fs.opt.delay % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
}

// ---- Names -----------------------------------------------------------------

// The answer of the kernel's utf8_to_utf32 (fs/nls/nls_base.c) at the first
// sequence of name that is not UTF-8: 0 when there is none; EOVERFLOW where
// a sequence runs past the name's end (a lone 0xA1 followed by more
// continuation bytes, say); EILSEQ for any other fault (a lead byte without
// its continuation, an overlong form, a surrogate, beyond U+10FFFF).
static int utf8_fault(const char *name) {
  static const struct {
    unsigned char mask, lead;
    unsigned long max, min;
  } forms[] = {{0x80, 0x00, 0x7F, 0},           {0xE0, 0xC0, 0x7FF, 0x80},         {0xF0, 0xE0, 0xFFFF, 0x800},
               {0xF8, 0xF0, 0x1FFFFF, 0x10000}, {0xFC, 0xF8, 0x3FFFFFF, 0x200000}, {0xFE, 0xFC, 0x7FFFFFFF, 0x4000000}};
  const unsigned char *s = (const unsigned char *)name;
  size_t left = strlen(name);
  while (left > 0) {
    unsigned long value = s[0];
    size_t size = 0;
    for (size_t n = 1; n <= sizeof forms / sizeof forms[0] && size == 0; ++n) {
      if ((s[0] & forms[n - 1].mask) == forms[n - 1].lead) {
        value &= forms[n - 1].max;
        if (value < forms[n - 1].min || value > 0x10FFFF || (value & 0xFFFFF800) == 0xD800) return EILSEQ;
        size = n;
      } else if (left <= n) {
        return EOVERFLOW;
      } else if ((s[n] & 0xC0) != 0x80) {
        return EILSEQ;
      } else {
        value = (value << 6) | (s[n] & 0x3F);
      }
    }
    if (size == 0) return EILSEQ;
    s += size;
    left -= size;
  }
  return 0;
}

// How the driver answers a name it cannot hold, where the name is looked up
// (making == 0: lookup, unlink, rmdir, rename's source) or made (create,
// mkdir, mknod, symlink, link, rename's target); 0 for a name it takes.
static int refusal(const char *name, int making) {
  const int fault = utf8_fault(name);
  if (fault == 0) return 0;
  switch (fs.names) {
    case NAMES_EILSEQ:
      return EILSEQ;
    case NAMES_VFAT:
      return making ? EINVAL : ENOENT;
    case NAMES_EXFAT:
      return fault;
    case NAMES_EPERM:
      return making ? EPERM : ENOENT;
    case NAMES_SMB:
      return ENOENT;
    case NAMES_ANY:
      break;
  }
  return 0;
}

// A name as a case-folding volume compares it.
static void folded(const char *name, char (*out)[NAME_MAX + 1]) {
  size_t n = 0;
  for (; name[n] && n < NAME_MAX; ++n)
    (*out)[n] = (char)(name[n] >= 'A' && name[n] <= 'Z' ? name[n] + 'a' - 'A' : name[n]);
  (*out)[n] = '\0';
}

// The name the backing folder holds for name: on a case-folding volume, an
// entry that differs from it only in case.
static void on_volume(int folder_fd, const char *name, char (*out)[NAME_MAX + 1]) {
  snprintf(*out, sizeof *out, "%s", name);
  struct stat st;
  if (!fs.opt.fold_case || fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return;
  const int fd = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *folder = fd >= 0 ? fdopendir(fd) : NULL;
  if (!folder) {
    if (fd >= 0) close(fd);
    return;
  }
  char want[NAME_MAX + 1], have[NAME_MAX + 1];
  folded(name, &want);
  for (struct dirent *e; (e = readdir(folder)) != NULL;) {
    folded(e->d_name, &have);
    if (strcmp(have, want) == 0) {
      snprintf(*out, sizeof *out, "%s", e->d_name);
      break;
    }
  }
  closedir(folder);
}

// ---- Nodes -----------------------------------------------------------------

static struct node *find_node(dev_t dev, ino_t ino) {
  for (struct node *n = fs.root.next; n; n = n->next)
    if (n->dev == dev && n->ino == ino) return n;
  return NULL;
}

static void name_node(struct node *n, const struct node *folder, const char *name) {
  if (n->folder_fd >= 0) close(n->folder_fd);
  free(n->name);
  n->folder_fd = fcntl(folder->fd, F_DUPFD_CLOEXEC, 0);
  n->name = strdup(name);
}

// Whether a file system that names files by path finds, at the name the
// node was last given, a file other than the node's, or none.
static int stale(struct node *n) {
  if (!fs.opt.estale) return 0;
  pthread_mutex_lock(&fs.lock);
  struct stat st;
  const int gone =
      n->folder_fd >= 0 && n->name &&
      (fstatat(n->folder_fd, n->name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != n->dev || st.st_ino != n->ino);
  pthread_mutex_unlock(&fs.lock);
  return gone;
}

// The entry for name in folder, counted as one lookup of its node: 0, or
// the error.
static int entry_for(struct node *folder, const char *name, struct fuse_entry_param *e) {
  const int fd = openat(folder->fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  memset(e, 0, sizeof *e);
  if (fstatat(fd, "", &e->attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    close(fd);
    return error;
  }
  pthread_mutex_lock(&fs.lock);
  struct node *n = find_node(e->attr.st_dev, e->attr.st_ino);
  if (n) {
    close(fd);
  } else if ((n = calloc(1, sizeof *n)) != NULL) {
    *n = (struct node){.next = fs.root.next, .fd = fd, .dev = e->attr.st_dev, .ino = e->attr.st_ino, .folder_fd = -1};
    fs.root.next = n;
  }
  if (n) {
    ++n->lookups;
    name_node(n, folder, name);
  }
  pthread_mutex_unlock(&fs.lock);
  if (!n) {
    close(fd);
    return ENOMEM;
  }
  e->ino = (fuse_ino_t)(uintptr_t)n;
  e->attr_timeout = fs.opt.attr_timeout;
  e->entry_timeout = fs.opt.entry_timeout;
  return 0;
}

static void forget_node(fuse_ino_t ino, uint64_t lookups) {
  struct node *n = node_of(ino);
  if (n == &fs.root) return;
  pthread_mutex_lock(&fs.lock);
  n->lookups -= lookups < n->lookups ? lookups : n->lookups;
  if (n->lookups == 0) {
    for (struct node *p = &fs.root; p->next; p = p->next)
      if (p->next == n) {
        p->next = n->next;
        break;
      }
    close(n->fd);
    if (n->folder_fd >= 0) close(n->folder_fd);
    free(n->name);
    free(n);
  }
  pthread_mutex_unlock(&fs.lock);
}

static void reply_entry_or_error(fuse_req_t req, int error, const struct fuse_entry_param *e) {
  if (error)
    fuse_reply_err(req, error);
  else
    fuse_reply_entry(req, e);
}

// ---- Requests --------------------------------------------------------------

static void lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
  served("LOOKUP");
  struct node *folder = node_of(parent);
  struct fuse_entry_param e;
  char real[NAME_MAX + 1];
  int error = refusal(name, 0);
  if (!error) {
    on_volume(folder->fd, name, &real);
    error = entry_for(folder, real, &e);
  }
  reply_entry_or_error(req, error, &e);
}

static void forget(fuse_req_t req, fuse_ino_t ino, uint64_t lookups) {
  forget_node(ino, lookups);
  fuse_reply_none(req);
}

static void forget_multi(fuse_req_t req, size_t count, struct fuse_forget_data *forgets) {
  for (size_t i = 0; i < count; ++i) forget_node(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

static void reply_attr(fuse_req_t req, const struct node *n) {
  struct stat st;
  if (fstatat(n->fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
    fuse_reply_err(req, errno);
  else
    fuse_reply_attr(req, &st, fs.opt.attr_timeout);
}

static void getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  (void)fi;
  served("GETATTR");
  reply_attr(req, node_of(ino));
}

static void setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set, struct fuse_file_info *fi) {
  served("SETATTR");
  const struct node *n = node_of(ino);
  const struct proc_path path = proc_path(n->fd);
  int error = 0;
  if (to_set & FUSE_SET_ATTR_MODE) {
    if (fs.chmod == CHANGE_ENOSYS)
      error = ENOSYS;
    else if (fs.chmod == CHANGE_EPERM)
      error = EPERM;
    else if (fs.chmod == CHANGE_DONE &&
             (fi ? fchmod((int)fi->fh, attr->st_mode) : chmod(path.text, attr->st_mode)) != 0)
      error = errno;
  }
  if (!error && (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))) {
    const uid_t uid = (to_set & FUSE_SET_ATTR_UID) ? attr->st_uid : (uid_t)-1;
    const gid_t gid = (to_set & FUSE_SET_ATTR_GID) ? attr->st_gid : (gid_t)-1;
    if (fs.chown_refused)
      error = EPERM;
    else if (fchownat(n->fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
      error = errno;
  }
  if (!error && (to_set & FUSE_SET_ATTR_SIZE) &&
      (fi ? ftruncate((int)fi->fh, attr->st_size) : truncate(path.text, attr->st_size)) != 0)
    error = errno;
  if (!error &&
      (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW))) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (to_set & FUSE_SET_ATTR_ATIME) times[0] = attr->st_atim;
    if (to_set & FUSE_SET_ATTR_MTIME) times[1] = attr->st_mtim;
    if (to_set & FUSE_SET_ATTR_ATIME_NOW) times[0] = (struct timespec){0, UTIME_NOW};
    if (to_set & FUSE_SET_ATTR_MTIME_NOW) times[1] = (struct timespec){0, UTIME_NOW};
    if (utimensat(AT_FDCWD, path.text, times, 0) != 0) error = errno;
  }
  if (error)
    fuse_reply_err(req, error);
  else
    reply_attr(req, n);
}

static void readlink_(fuse_req_t req, fuse_ino_t ino) {
  served("READLINK");
  char target[PATH_MAX + 1];
  const ssize_t size = readlinkat(node_of(ino)->fd, "", target, sizeof target - 1);
  if (size < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  target[size] = '\0';
  fuse_reply_readlink(req, target);
}

// What mknod, mkdir, symlink and link make: the name checked as made, then
// the entry of what is there.
enum making { MAKE_NODE, MAKE_FOLDER, MAKE_LINK_TO, MAKE_HARD_LINK };
static void make(fuse_req_t req, const char *request, fuse_ino_t parent, const char *name, enum making what,
                 mode_t mode, dev_t device, const char *target, fuse_ino_t linked) {
  served(request);
  struct node *folder = node_of(parent);
  struct fuse_entry_param e;
  char real[NAME_MAX + 1];
  int error = refusal(name, 1);
  if (!error) {
    on_volume(folder->fd, name, &real);
    int made = -1;
    switch (what) {
      case MAKE_NODE:
        made = mknodat(folder->fd, real, mode, device);
        break;
      case MAKE_FOLDER:
        made = mkdirat(folder->fd, real, mode);
        break;
      case MAKE_LINK_TO:
        made = symlinkat(target, folder->fd, real);
        break;
      case MAKE_HARD_LINK:
        made = linkat(node_of(linked)->fd, "", folder->fd, real, AT_EMPTY_PATH);
        break;
    }
    error = made == 0 ? entry_for(folder, real, &e) : errno;
  }
  reply_entry_or_error(req, error, &e);
}

static void mknod_(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t rdev) {
  make(req, "MKNOD", parent, name, MAKE_NODE, mode, rdev, NULL, 0);
}
static void mkdir_(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode) {
  make(req, "MKDIR", parent, name, MAKE_FOLDER, mode, 0, NULL, 0);
}
static void symlink_(fuse_req_t req, const char *target, fuse_ino_t parent, const char *name) {
  make(req, "SYMLINK", parent, name, MAKE_LINK_TO, 0, 0, target, 0);
}
static void link_(fuse_req_t req, fuse_ino_t ino, fuse_ino_t parent, const char *name) {
  make(req, "LINK", parent, name, MAKE_HARD_LINK, 0, 0, NULL, ino);
}

static void remove_name(fuse_req_t req, const char *request, fuse_ino_t parent, const char *name, int flags) {
  served(request);
  const struct node *folder = node_of(parent);
  char real[NAME_MAX + 1];
  int error = refusal(name, 0);
  if (!error) {
    on_volume(folder->fd, name, &real);
    if (unlinkat(folder->fd, real, flags) != 0) error = errno;
  }
  fuse_reply_err(req, error);
}
static void unlink_(fuse_req_t req, fuse_ino_t parent, const char *name) {
  remove_name(req, "UNLINK", parent, name, 0);
}
static void rmdir_(fuse_req_t req, fuse_ino_t parent, const char *name) {
  remove_name(req, "RMDIR", parent, name, AT_REMOVEDIR);
}

// Whether a file at name in folder is open through this file system.
static int target_open(const struct node *folder, const char *name) {
  struct stat st;
  if (fstatat(folder->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  pthread_mutex_lock(&fs.lock);
  const struct node *n = find_node(st.st_dev, st.st_ino);
  const int open = n && n->opens > 0;
  pthread_mutex_unlock(&fs.lock);
  return open;
}

static void rename_(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newparent, const char *newname,
                    unsigned int flags) {
  served("RENAME");
  const struct node *from = node_of(parent), *to = node_of(newparent);
  char real_from[NAME_MAX + 1], real_to[NAME_MAX + 1];
  struct stat moved;
  int error = refusal(name, 0);
  if (!error) {
    on_volume(from->fd, name, &real_from);
    on_volume(to->fd, newname, &real_to);
    if (fstatat(from->fd, real_from, &moved, AT_SYMLINK_NOFOLLOW) != 0) error = errno;
  }
  if (!error && (error = refusal(newname, 1)) == EPERM && fs.names == NAMES_EPERM && !S_ISDIR(moved.st_mode))
    unlinkat(from->fd, real_from, 0);  // fusefat lets go of the source before it finds it cannot write the target
  if (!error && fs.opt.busy_targets && target_open(to, real_to)) {
    unlinkat(to->fd, real_to, 0);
    error = EACCES;
  }
  if (!error && renameat2(from->fd, real_from, to->fd, real_to, flags) != 0) error = errno;
  if (!error) {
    pthread_mutex_lock(&fs.lock);
    struct node *n = find_node(moved.st_dev, moved.st_ino);
    if (n) name_node(n, to, real_to);
    pthread_mutex_unlock(&fs.lock);
  }
  fuse_reply_err(req, error);
}

static void opened(struct fuse_file_info *fi, int fd, struct node *n) {
  pthread_mutex_lock(&fs.lock);
  ++n->opens;
  pthread_mutex_unlock(&fs.lock);
  fi->fh = (uint64_t)fd;
  fi->direct_io = fs.opt.short_reads > 0;
}

static void open_(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  served("OPEN");
  struct node *n = node_of(ino);
  if (stale(n)) {
    log_line("STALE");
    fuse_reply_err(req, ESTALE);
    return;
  }
  // The kernel has followed no link to get here; the path through /proc is
  // a link itself, which O_NOFOLLOW would refuse.
  const int fd = open(proc_path(n->fd).text, (fi->flags & ~(O_NOFOLLOW | O_CREAT | O_EXCL)) | O_CLOEXEC);
  if (fd < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  opened(fi, fd, n);
  if (fuse_reply_open(req, fi) != 0) close(fd);
}

static void create(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, struct fuse_file_info *fi) {
  served("CREATE");
  struct node *folder = node_of(parent);
  struct fuse_entry_param e;
  char real[NAME_MAX + 1];
  int fd = -1;
  int error = refusal(name, 1);
  if (!error) {
    on_volume(folder->fd, name, &real);
    fd = openat(folder->fd, real, fi->flags | O_CREAT | O_CLOEXEC, mode);
    error = fd < 0 ? errno : entry_for(folder, real, &e);
  }
  if (error) {
    if (fd >= 0) close(fd);
    fuse_reply_err(req, error);
    return;
  }
  opened(fi, fd, node_of(e.ino));
  if (fuse_reply_create(req, &e, fi) != 0) close(fd);
}

static void read_(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *fi) {
  (void)ino;
  served("READ");
  if (fs.opt.short_reads > 0 && size > (size_t)fs.opt.short_reads) size = (size_t)fs.opt.short_reads;
  char *buf = malloc(size ? size : 1);
  const ssize_t n = buf ? pread((int)fi->fh, buf, size, off) : -1;
  if (n < 0)
    fuse_reply_err(req, buf ? errno : ENOMEM);
  else
    fuse_reply_buf(req, buf, (size_t)n);
  free(buf);
}

static void write_(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
  (void)ino;
  served("WRITE");
  const ssize_t n = pwrite((int)fi->fh, buf, size, off);
  if (n < 0)
    fuse_reply_err(req, errno);
  else
    fuse_reply_write(req, (size_t)n);
}

static void flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  (void)ino;
  (void)fi;
  served("FLUSH");
  fuse_reply_err(req, 0);
}

static void release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  served("RELEASE");
  pthread_mutex_lock(&fs.lock);
  --node_of(ino)->opens;
  pthread_mutex_unlock(&fs.lock);
  close((int)fi->fh);
  fuse_reply_err(req, 0);
}

static void fsync_(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info *fi) {
  (void)ino;
  served("FSYNC");
  fuse_reply_err(req, (datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh)) == 0 ? 0 : errno);
}

static void opendir_(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  served("OPENDIR");
  const int fd = openat(node_of(ino)->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *folder = fd >= 0 ? fdopendir(fd) : NULL;
  if (!folder) {
    const int error = errno;
    if (fd >= 0) close(fd);
    fuse_reply_err(req, error);
    return;
  }
  fi->fh = (uint64_t)(uintptr_t)folder;
  if (fuse_reply_open(req, fi) != 0) closedir(folder);
}

static void readdir_(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *fi) {
  (void)ino;
  served("READDIR");
  DIR *folder = (DIR *)(uintptr_t)fi->fh;
  char *buf = malloc(size);
  if (!buf) {
    fuse_reply_err(req, ENOMEM);
    return;
  }
  if (off == 0)
    rewinddir(folder);
  else
    seekdir(folder, off);
  size_t used = 0;
  for (struct dirent *e; (e = readdir(folder)) != NULL;) {
    const struct stat st = {.st_ino = e->d_ino, .st_mode = (mode_t)DTTOIF(e->d_type)};
    const size_t entry = fuse_add_direntry(req, buf + used, size - used, e->d_name, &st, telldir(folder));
    if (entry > size - used) break;  // the next call starts from this entry
    used += entry;
  }
  fuse_reply_buf(req, buf, used);
  free(buf);
}

static void releasedir_(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  (void)ino;
  served("RELEASEDIR");
  closedir((DIR *)(uintptr_t)fi->fh);
  fuse_reply_err(req, 0);
}

static void statfs_(fuse_req_t req, fuse_ino_t ino) {
  served("STATFS");
  struct statvfs st;
  if (fstatvfs(node_of(ino)->fd, &st) != 0)
    fuse_reply_err(req, errno);
  else
    fuse_reply_statfs(req, &st);
}

// Extended attributes, an access ACL among them (the kernel passes
// system.posix_acl_access through as it is, since this file system does not
// take ACLs over itself).
static void setxattr_(fuse_req_t req, fuse_ino_t ino, const char *name, const char *value, size_t size, int flags) {
  served("SETXATTR");
  if (fs.xattr_read_only) {
    fuse_reply_err(req, EACCES);
    return;
  }
  fuse_reply_err(req, setxattr(proc_path(node_of(ino)->fd).text, name, value, size, flags) == 0 ? 0 : errno);
}

static void getxattr_(fuse_req_t req, fuse_ino_t ino, const char *name, size_t size) {
  served("GETXATTR");
  char *value = size ? malloc(size) : NULL;
  const ssize_t n = getxattr(proc_path(node_of(ino)->fd).text, name, value, size);
  if (n < 0)
    fuse_reply_err(req, errno);
  else if (size == 0)
    fuse_reply_xattr(req, (size_t)n);
  else
    fuse_reply_buf(req, value, (size_t)n);
  free(value);
}

static void listxattr_(fuse_req_t req, fuse_ino_t ino, size_t size) {
  served("LISTXATTR");
  char *names = size ? malloc(size) : NULL;
  const ssize_t n = listxattr(proc_path(node_of(ino)->fd).text, names, size);
  if (n < 0)
    fuse_reply_err(req, errno);
  else if (size == 0)
    fuse_reply_xattr(req, (size_t)n);
  else
    fuse_reply_buf(req, names, (size_t)n);
  free(names);
}

static void removexattr_(fuse_req_t req, fuse_ino_t ino, const char *name) {
  served("REMOVEXATTR");
  if (fs.xattr_read_only) {
    fuse_reply_err(req, EACCES);
    return;
  }
  fuse_reply_err(req, removexattr(proc_path(node_of(ino)->fd).text, name) == 0 ? 0 : errno);
}

// ---- Start -----------------------------------------------------------------

static int take_argument(void *data, const char *arg, int key, struct fuse_args *args) {
  (void)args;
  struct options *opt = data;
  if (key == FUSE_OPT_KEY_NONOPT) {
    if (!opt->backing)
      opt->backing = arg;
    else if (!opt->mountpoint)
      opt->mountpoint = arg;
    else
      return -1;
    return 0;
  }
  if (strcmp(arg, "-s") == 0) {
    opt->single_threaded = 1;
    return 0;
  }
  return 1;  // a mount option: for the session
}

// value among choices (a null-terminated list): its index, or -1.
static int choice(const char *value, const char *const *choices) {
  if (!value) return 0;
  for (int i = 0; choices[i]; ++i)
    if (strcmp(value, choices[i]) == 0) return i;
  return -1;
}

int main(int argc, char **argv) {
  struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
  fs.opt.entry_timeout = fs.opt.attr_timeout = 1.0;
  if (fuse_opt_parse(&args, &fs.opt, OPTIONS, take_argument) != 0 || !fs.opt.mountpoint) {
    fprintf(stderr, "usage: %s BACKING MOUNTPOINT [-s] [-o OPTION[,OPTION...]]\n", argv[0]);
    return 2;
  }
  static const char *const names[] = {"", "eilseq", "vfat", "exfat", "eperm", "smb", NULL};
  static const char *const changes[] = {"", "enosys", "eperm", "ignore", NULL};
  static const char *const owners[] = {"", "eperm", NULL};
  static const char *const xattrs[] = {"", "ro", "none", NULL};
  const int name_choice = choice(fs.opt.names, names), chmod_choice = choice(fs.opt.chmod, changes),
            chown_choice = choice(fs.opt.chown, owners), xattr_choice = choice(fs.opt.xattr, xattrs);
  if (name_choice < 0 || chmod_choice < 0 || chown_choice < 0 || xattr_choice < 0 || fs.opt.short_reads < 0 ||
      fs.opt.delay < 0) {
    fprintf(stderr, "%s: an option's value is not one of those known\n", argv[0]);
    return 2;
  }
  fs.names = (enum names)name_choice;
  fs.chmod = (enum change)chmod_choice;
  fs.chown_refused = chown_choice == 1;
  fs.xattr_read_only = xattr_choice == 1;
  if (fs.opt.log && (fs.log_fd = open(fs.opt.log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)) < 0) {
    perror(fs.opt.log);
    return 1;
  }
  umask(0);  // a file is made with the mode the kernel asks for
  if ((fs.root.fd = open(fs.opt.backing, O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0) {
    perror(fs.opt.backing);
    return 1;
  }
  fs.root.lookups = 1;

  struct fuse_lowlevel_ops ops = {
      .lookup = lookup,
      .forget = forget,
      .forget_multi = forget_multi,
      .getattr = getattr,
      .setattr = setattr,
      .readlink = readlink_,
      .mknod = mknod_,
      .mkdir = mkdir_,
      .unlink = unlink_,
      .rmdir = rmdir_,
      .symlink = symlink_,
      .rename = rename_,
      .link = link_,
      .open = open_,
      .read = read_,
      .write = write_,
      .flush = flush,
      .release = release,
      .fsync = fsync_,
      .opendir = opendir_,
      .readdir = readdir_,
      .releasedir = releasedir_,
      .statfs = statfs_,
      .setxattr = setxattr_,
      .getxattr = getxattr_,
      .listxattr = listxattr_,
      .removexattr = removexattr_,
      .create = create,
  };
  if (xattr_choice == 2) ops.setxattr = NULL, ops.getxattr = NULL, ops.listxattr = NULL, ops.removexattr = NULL;

  fuse_opt_add_arg(&args, "-ofsname=driver_fs,subtype=driver_fs,default_permissions,allow_other");
  struct fuse_session *se = fuse_session_new(&args, &ops, sizeof ops, NULL);
  int status = 1;
  if (se && fuse_set_signal_handlers(se) == 0) {
    if (fuse_session_mount(se, fs.opt.mountpoint) == 0) {
      status = fs.opt.single_threaded ? fuse_session_loop(se) : fuse_session_loop_mt(se, NULL);
      fuse_session_unmount(se);
    }
    fuse_remove_signal_handlers(se);
  }
  if (se) fuse_session_destroy(se);
  fuse_opt_free_args(&args);
  return status == 0 ? 0 : 1;
}
