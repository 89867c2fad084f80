/* Kernel-memory access for the host collectors over Linux's /proc (see kmem.h). */
#define _GNU_SOURCE

#include "foundation/hostcollect/kmem.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Callers read these structures as raw bytes, so sizes and offsets are part of the interface. A
   field that moves stops the build here. */
_Static_assert(sizeof(struct hk_xfile) == 80, "xfile size");
_Static_assert(offsetof(struct hk_xfile, xf_pid) == 8, "xf_pid");
_Static_assert(offsetof(struct hk_xfile, xf_type) == 32, "xf_type");
_Static_assert(offsetof(struct hk_xfile, xf_data) == 56, "xf_data");
_Static_assert(sizeof(struct hk_socket) == 696, "socket size");
_Static_assert(offsetof(struct hk_socket, so_type) == 4, "so_type");
_Static_assert(offsetof(struct hk_socket, so_pcb) == 16, "so_pcb");
_Static_assert(offsetof(struct hk_socket, so_proto) == 32, "so_proto");
_Static_assert(sizeof(struct hk_inpcb) == 392, "inpcb size");
_Static_assert(offsetof(struct hk_inpcb, inp_ppcb) == 48, "inp_ppcb");
_Static_assert(offsetof(struct hk_inpcb, inp_lport) == 198, "inp_lport");
_Static_assert(offsetof(struct hk_inpcb, inp_laddr) == 216, "inp_laddr");
_Static_assert(sizeof(struct hk_tcpcb) == 640, "tcpcb size");
_Static_assert(offsetof(struct hk_tcpcb, t_state) == 48, "t_state");
_Static_assert(sizeof(struct hk_protosw) == 104, "protosw size");
_Static_assert(offsetof(struct hk_protosw, pr_domain) == 8, "pr_domain");
_Static_assert(sizeof(struct hk_domain) == 112, "domain size");

/* Kernel addresses: a fixed top, the object kind in bits 40-47 and its identity below. */
#define ADDR_BASE 0xffff000000000000ULL
#define ADDR_KIND_SHIFT 40
#define ADDR_ID_MASK ((1ULL << ADDR_KIND_SHIFT) - 1)

/* Numbering starts at 1, which leaves 0 for hk_kvm_read to mark an address it cannot decode. */
enum kind { KIND_SOCKET = 1, KIND_INPCB, KIND_UNPCB, KIND_TCPCB, KIND_PROTOSW, KIND_DOMAIN };

/* The identity must fit in 40 bits; higher bits are dropped. Socket inode 0x1234 becomes
   0xffff010000001234, and hk_kvm_read takes the same fields apart again. */
static uint64_t make_addr(enum kind k, uint64_t id) {
  return ADDR_BASE | ((uint64_t)k << ADDR_KIND_SHIFT) | (id & ADDR_ID_MASK);
}

/* Protocol numbers kept in a protocol switch's identity. */
#define PROTO_TCP 6
#define PROTO_UDP 17

static char proc_root[4096] = "/proc";

/* The root is one static buffer for the whole process, so a change also redirects handles already
   open, except for socket tables they have loaded. */
void hk_set_proc_root(const char* path) {
  snprintf(proc_root, sizeof proc_root, "%s", path != NULL ? path : "/proc");
}

/* A socket as the /proc/net tables describe it. */
struct sock_entry {
  uint64_t inode;
  int16_t so_type;
  int32_t family; /* HK_AF_* */
  int protocol;   /* PROTO_TCP, PROTO_UDP, or 0 */
  int32_t t_state;
  uint16_t lport; /* network byte order */
  uint8_t laddr[16];
};

/* The handle owns both arrays. The process array is replaced by the next successful
   hk_kvm_getprocs, and hk_kvm_close frees both, so pointers into them must not outlive either
   event. */
struct hk_kvm {
  char prefix[128];
  char err[256];
  /* Needed beside the pointer because a loaded table without sockets also has socks NULL and
     nsocks 0. */
  int socks_loaded;
  struct sock_entry* socks; /* sorted by inode */
  size_t nsocks;
  struct hk_kinfo_proc* procs;
  size_t nprocs;
};

static void set_err(hk_kvm* kd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
/* Formatting may change errno, so callers set errno after this call, not before. Longer messages
   are cut to the buffer. */
static void set_err(hk_kvm* kd, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(kd->err, sizeof kd->err, fmt, ap);
  va_end(ap);
}

hk_kvm* hk_kvm_open(const char* errprefix) {
  /* The descriptor only proves that the root can be opened; later reads open their files by path.
     errno is saved because printing the message may overwrite it. */
  int fd = open(proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (errprefix != NULL) fprintf(stderr, "%s: %s: %s\n", errprefix, proc_root, strerror(e));
    errno = e;
    return NULL;
  }
  close(fd);
  hk_kvm* kd = calloc(1, sizeof *kd);
  if (kd == NULL) {
    if (errprefix != NULL) fprintf(stderr, "%s: out of memory\n", errprefix);
    errno = ENOMEM;
    return NULL;
  }
  if (errprefix != NULL) snprintf(kd->prefix, sizeof kd->prefix, "%s", errprefix);
  return kd;
}

int hk_kvm_close(hk_kvm* kd) {
  if (kd == NULL) return -1;
  free(kd->socks);
  free(kd->procs);
  free(kd);
  return 0;
}

/* The text belongs to the handle and is overwritten by the next failure. Success does not clear
   it, so it means something only after a failed call. */
const char* hk_kvm_geterr(const hk_kvm* kd) { return kd->err; }

/* ---- the socket tables ---- */

/* Splits a line at blanks in place; gives the number of fields (at most max). */
static int split_fields(char* line, char** fields, int max) {
  /* Runs of blanks count as one separator, and fields past max are dropped, so a socket path
     holding blanks cannot overrun the array. The fields point into line and live only as long as
     it does. */
  int n = 0;
  char* save = NULL;
  for (char* tok = strtok_r(line, " \t\n", &save); tok != NULL && n < max;
       tok = strtok_r(NULL, " \t\n", &save)) {
    fields[n++] = tok;
  }
  return n;
}

/* Takes a length because the words of an address follow each other without a terminator. Eight
   digits are the most that 32 bits hold. */
static int parse_hex32(const char* s, size_t len, uint32_t* out) {
  uint32_t v = 0;
  if (len == 0 || len > 8) return -1;
  for (size_t i = 0; i < len; ++i) {
    int c = (unsigned char)s[i];
    if (!isxdigit(c)) return -1;
    v = v << 4 | (uint32_t)(isdigit(c) ? c - '0' : (tolower(c) - 'a' + 10));
  }
  *out = v;
  return 0;
}

static int parse_u64(const char* s, uint64_t* out) {
  char* end = NULL;
  /* strtoull reports overflow through errno alone, so it is cleared first. Trailing characters
     also make the parse fail. */
  errno = 0;
  unsigned long long v = strtoull(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0') return -1;
  *out = v;
  return 0;
}

/*
 * "ADDR:PORT" of /proc/net/{tcp,udp}{,6}: the address is printed as 32-bit words in hexadecimal,
 * each the host-order value of four bytes in network order; the port in host order.
 */
static int parse_inet_addr(const char* s, int family, uint8_t laddr[16], uint16_t* lport) {
  const char* colon = strchr(s, ':');
  if (colon == NULL) return -1;
  size_t words = family == HK_AF_INET ? 1 : 4;
  /* Requiring exactly 8 or 32 digits keeps the loop below from reading past the colon. */
  if ((size_t)(colon - s) != 8 * words) return -1;
  memset(laddr, 0, 16);
  uint8_t* dst = laddr + (family == HK_AF_INET ? 12 : 0);
  for (size_t w = 0; w < words; ++w) {
    uint32_t v;
    if (parse_hex32(s + 8 * w, 8, &v) != 0) return -1;
    memcpy(dst + 4 * w, &v, 4);
  }
  uint32_t port;
  if (parse_hex32(colon + 1, strlen(colon + 1), &port) != 0 || port > 0xffff) return -1;
  *lport = htons((uint16_t)port);
  return 0;
}

/* Linux TCP states (include/net/tcp_states.h numbering) in this kernel's numbering. */
static int32_t tcp_state(uint32_t linux_state) {
  /* Indexed by the Linux number: a listener's state 0A is index 10, HK_TCPS_LISTEN. Numbers past
     the end of the table read as closed. */
  static const int32_t map[] = {
      HK_TCPS_CLOSED,     HK_TCPS_ESTABLISHED, HK_TCPS_SYN_SENT,  HK_TCPS_SYN_RECEIVED,
      HK_TCPS_FIN_WAIT_1, HK_TCPS_FIN_WAIT_2,  HK_TCPS_TIME_WAIT, HK_TCPS_CLOSED,
      HK_TCPS_CLOSE_WAIT, HK_TCPS_LAST_ACK,    HK_TCPS_LISTEN,    HK_TCPS_CLOSING,
  };
  return linux_state < sizeof map / sizeof map[0] ? map[linux_state] : HK_TCPS_CLOSED;
}

struct sock_list {
  struct sock_entry* v;
  size_t n, cap;
};

static int push_sock(struct sock_list* l, const struct sock_entry* e) {
  /* Capacity starts at 256 entries and doubles. When realloc fails the old array stays in the
     list, and load_sockets frees it. */
  if (l->n == l->cap) {
    size_t cap = l->cap ? 2 * l->cap : 256;
    struct sock_entry* v = realloc(l->v, cap * sizeof *v);
    if (v == NULL) return -1;
    l->v = v;
    l->cap = cap;
  }
  l->v[l->n++] = *e;
  return 0;
}

static FILE* open_proc_file(const char* rel) {
  char path[4200];
  snprintf(path, sizeof path, "%s/%s", proc_root, rel);
  return fopen(path, "re");
}

/* A socket table of /proc/net: the line parser, and what it needs to know of the table. */
struct sock_table {
  const char* rel;
  int family;
  int protocol;
  /* Fills e from one line; 0 when the line describes no socket. */
  int (*parse)(char* line, const struct sock_table* t, struct sock_entry* e);
};

/* tcp, tcp6, udp, udp6: sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode */
static int parse_inet_line(char* line, const struct sock_table* t, struct sock_entry* e) {
  char* fld[12];
  uint32_t st;
  if (split_fields(line, fld, 12) < 10) return 0;
  /* Inode 0 marks a socket that no descriptor holds, such as a connection in TIME_WAIT. No
     descriptor link could lead to it, so it is left out. */
  if (parse_u64(fld[9], &e->inode) != 0 || e->inode == 0) return 0;
  if (parse_inet_addr(fld[1], t->family, e->laddr, &e->lport) != 0) return 0;
  if (parse_hex32(fld[3], strlen(fld[3]), &st) != 0) return 0;
  e->family = t->family;
  e->protocol = t->protocol;
  e->so_type = t->protocol == PROTO_TCP ? HK_SOCK_STREAM : HK_SOCK_DGRAM;
  /* The UDP tables have a state column too, but its value is ignored so that a UDP socket cannot
     pass for a TCP listener. */
  e->t_state = t->protocol == PROTO_TCP ? tcp_state(st) : HK_TCPS_CLOSED;
  return 1;
}

/* unix: Num RefCount Protocol Flags Type St Inode [Path] */
static int parse_unix_line(char* line, const struct sock_table* t, struct sock_entry* e) {
  char* fld[8];
  uint32_t type;
  /* Seven fields are enough because the path is optional: unnamed sockets have none. */
  if (split_fields(line, fld, 8) < 7) return 0;
  if (parse_u64(fld[6], &e->inode) != 0 || e->inode == 0) return 0;
  if (parse_hex32(fld[4], strlen(fld[4]), &type) != 0) return 0;
  e->family = t->family;
  e->so_type = type == 1   ? HK_SOCK_STREAM
               : type == 2 ? HK_SOCK_DGRAM
               : type == 5 ? HK_SOCK_SEQPACKET
                           : 0;
  return 1;
}

/* These files show the network namespace of the reading process. A socket of another namespace is
   missing from them, though its descriptor may still be listed. */
static const struct sock_table kTables[] = {
    {"net/tcp", HK_AF_INET, PROTO_TCP, parse_inet_line},
    {"net/tcp6", HK_AF_INET6, PROTO_TCP, parse_inet_line},
    {"net/udp", HK_AF_INET, PROTO_UDP, parse_inet_line},
    {"net/udp6", HK_AF_INET6, PROTO_UDP, parse_inet_line},
    {"net/unix", HK_AF_UNIX, 0, parse_unix_line},
};

/* Adds the sockets of one table; a missing table adds nothing. -1 when out of memory. */
static int load_table(struct sock_list* l, const struct sock_table* t) {
  FILE* f = open_proc_file(t->rel);
  if (f == NULL) return 0;
  char line[4608];
  int rc = 0;
  if (fgets(line, sizeof line, f) != NULL) { /* the header */
    while (rc == 0 && fgets(line, sizeof line, f) != NULL) {
      struct sock_entry e;
      /* The unix parser fills in no protocol, state, port or address, so these must start as zero. */
      memset(&e, 0, sizeof e);
      if (t->parse(line, t, &e)) rc = push_sock(l, &e);
    }
  }
  fclose(f);
  return rc;
}

static int cmp_sock(const void* a, const void* b) {
  uint64_t x = ((const struct sock_entry*)a)->inode;
  uint64_t y = ((const struct sock_entry*)b)->inode;
  return x < y ? -1 : x > y;
}

static int load_sockets(hk_kvm* kd) {
  /* Tables are read on first need and kept for the life of the handle. A socket opened later stays
     unknown to this handle, while a failed load leaves the flag unset and is tried again on the
     next read. */
  if (kd->socks_loaded) return 0;
  struct sock_list l = {NULL, 0, 0};
  int rc = 0;
  for (size_t i = 0; rc == 0 && i < sizeof kTables / sizeof kTables[0]; ++i) {
    rc = load_table(&l, &kTables[i]);
  }
  if (rc != 0) {
    free(l.v);
    set_err(kd, "out of memory reading the socket tables");
    errno = ENOMEM;
    return -1;
  }
  if (l.n > 1) qsort(l.v, l.n, sizeof *l.v, cmp_sock);
  kd->socks = l.v;
  kd->nsocks = l.n;
  kd->socks_loaded = 1;
  return 0;
}

static const struct sock_entry* find_sock(const hk_kvm* kd, uint64_t inode) {
  struct sock_entry key;
  /* cmp_sock looks at nothing but the inode, so the rest of the key can stay unset. */
  key.inode = inode;
  if (kd->nsocks == 0) return NULL;
  return bsearch(&key, kd->socks, kd->nsocks, sizeof *kd->socks, cmp_sock);
}

/* ---- kernel objects ---- */

ssize_t hk_kvm_read(hk_kvm* kd, uint64_t addr, void* buf, size_t n) {
  /* Objects are built on demand from the address and the socket tables. A caller follows so_pcb to
     the inpcb and inp_ppcb to the tcpcb; each of these addresses carries the same inode, so each
     step finds the same table entry. Fields without a source stay zero. */
  union {
    struct hk_socket so;
    struct hk_inpcb inp;
    struct hk_tcpcb tp;
    struct hk_protosw pr;
    struct hk_domain dom;
  } obj;
  size_t size = 0;
  memset(&obj, 0, sizeof obj);
  enum kind k = (enum kind)((addr >> ADDR_KIND_SHIFT) & 0xff);
  uint64_t id = addr & ADDR_ID_MASK;
  /* An address with other top bits gets kind 0, matches no case below and ends as EFAULT. */
  if ((addr & ~((0xffULL << ADDR_KIND_SHIFT) | ADDR_ID_MASK)) != ADDR_BASE) k = 0;

  if (k == KIND_SOCKET || k == KIND_INPCB || k == KIND_TCPCB) {
    if (load_sockets(kd) != 0) return -1;
  }
  const struct sock_entry* e = NULL;
  switch (k) {
    case KIND_SOCKET:
      /* A socket missing from the tables (netlink, packet, ...) is a socket of unknown kind. */
      size = sizeof obj.so;
      e = find_sock(kd, id);
      if (e != NULL) {
        obj.so.so_type = e->so_type;
        obj.so.so_pcb = make_addr(e->family == HK_AF_UNIX ? KIND_UNPCB : KIND_INPCB, id);
        /* Packs family, protocol and type into one identity: UDP, 17, adds 0x1100 in bits 8 to 15.
           KIND_PROTOSW gets the family back with id >> 16, without the tables. */
        obj.so.so_proto =
            make_addr(KIND_PROTOSW, (uint64_t)e->family << 16 | (uint64_t)e->protocol << 8 |
                                        (uint16_t)e->so_type);
      }
      break;
    case KIND_INPCB:
      e = find_sock(kd, id);
      if (e == NULL || e->family == HK_AF_UNIX) break;
      size = sizeof obj.inp;
      /* Only TCP has a control block behind the inpcb; for UDP the pointer is 0. */
      obj.inp.inp_ppcb = e->protocol == PROTO_TCP ? make_addr(KIND_TCPCB, id) : 0;
      obj.inp.inp_lport = e->lport;
      memcpy(obj.inp.inp_laddr, e->laddr, 16);
      break;
    case KIND_UNPCB:
      size = sizeof obj.inp; /* a local socket's block: nothing the collectors use */
      break;
    case KIND_TCPCB:
      e = find_sock(kd, id);
      if (e == NULL || e->protocol != PROTO_TCP) break;
      size = sizeof obj.tp;
      obj.tp.t_state = e->t_state;
      break;
    case KIND_PROTOSW:
      size = sizeof obj.pr;
      obj.pr.pr_domain = make_addr(KIND_DOMAIN, id >> 16);
      break;
    case KIND_DOMAIN:
      if (id != HK_AF_UNIX && id != HK_AF_INET && id != HK_AF_INET6) break;
      size = sizeof obj.dom;
      obj.dom.dom_family = (int32_t)id;
      break;
  }
  if (size == 0) {
    set_err(kd, "invalid address (0x%" PRIx64 ")", addr);
    errno = EFAULT;
    return -1;
  }
  /* Reading just the first part of an object is allowed; asking for more than its size fails and
     copies nothing. */
  if (n > size) {
    set_err(kd, "short read at 0x%" PRIx64 ": %zu of %zu bytes", addr, size, n);
    errno = EFAULT;
    return -1;
  }
  memcpy(buf, &obj, n);
  return (ssize_t)n;
}

/* ---- processes ---- */

static int cmp_pid(const void* a, const void* b) {
  int32_t x = *(const int32_t*)a;
  int32_t y = *(const int32_t*)b;
  return x < y ? -1 : x > y;
}

/* The ids of the processes in /proc, ascending; NULL with errno set on failure. */
static int32_t* list_pids(size_t* count) {
  DIR* d = opendir(proc_root);
  if (d == NULL) return NULL;
  int32_t* pids = NULL;
  size_t n = 0, cap = 0;
  struct dirent* de;
  while ((de = readdir(d)) != NULL) {
    const char* s = de->d_name;
    if (*s == '\0') continue;
    int32_t pid = 0;
    /* The bound is tested before each digit is added, so the value stays below 1,000,000,000 and
       fits in 32 bits. A longer number leaves digits over and is skipped, as is a name like
       "self", which stops at its first letter. */
    for (; *s != '\0' && isdigit((unsigned char)*s) && pid <= 99999999; ++s)
      pid = pid * 10 + (*s - '0');
    if (*s != '\0' || pid <= 0) continue;
    if (n == cap) {
      size_t c = cap ? 2 * cap : 256;
      int32_t* p = realloc(pids, c * sizeof *p);
      if (p == NULL) {
        free(pids);
        closedir(d);
        errno = ENOMEM;
        return NULL;
      }
      pids = p;
      cap = c;
    }
    pids[n++] = pid;
  }
  closedir(d);
  if (n > 1) qsort(pids, n, sizeof *pids, cmp_pid);
  /* NULL is reserved for failure, so a root without processes still needs an allocation. */
  if (pids == NULL) pids = malloc(sizeof *pids); /* an empty list, not a failure */
  if (pids == NULL) {
    errno = ENOMEM;
    return NULL;
  }
  *count = n;
  return pids;
}

/* Reads a small file whole (NUL-terminated); -1 when it cannot be read. */
static ssize_t read_small_file(const char* path, char* buf, size_t cap) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t len = 0;
  /* Files in /proc report no usable size, so reading goes on until the end or until one byte is
     left for the terminator; anything beyond is cut. An error on the first read gives length 0,
     which is why callers test for more than 0. */
  while (len + 1 < cap) {
    ssize_t r = read(fd, buf + len, cap - 1 - len);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    len += (size_t)r;
  }
  close(fd);
  buf[len] = '\0';
  return (ssize_t)len;
}

/*
 * /proc/<pid>/stat: "pid (comm) state ppid ..."; the command name may hold blanks and
 * parentheses, so the fields resume after the last ')'. Fields counted from 1: utime 14,
 * stime 15 (clock ticks), vsize 23 (bytes), rss 24 (pages).
 */
static int read_proc(int32_t pid, long ticks, struct hk_kinfo_proc* kp) {
  char path[4200];
  char buf[1024];
  snprintf(path, sizeof path, "%s/%d/stat", proc_root, (int)pid);
  if (read_small_file(path, buf, sizeof buf) <= 0) return -1;
  char* open_paren = strchr(buf, '(');
  char* close_paren = strrchr(buf, ')');
  if (open_paren == NULL || close_paren == NULL || close_paren < open_paren) return -1;
  memset(kp, 0, sizeof *kp);
  kp->ki_pid = pid;
  size_t comm_len = (size_t)(close_paren - open_paren - 1);
  if (comm_len > sizeof kp->ki_comm - 1) comm_len = sizeof kp->ki_comm - 1;
  memcpy(kp->ki_comm, open_paren + 1, comm_len);

  char* fld[24];
  /* The first field after the name is number 3, so field n is at index n - 3: utime 14 at 11,
     vsize 23 at 20, rss 24 at 21. That makes 22 fields the minimum. */
  int nf = split_fields(close_paren + 1, fld, 24);
  if (nf < 22) return -1;
  uint64_t utime, stime, vsize, rss;
  if (parse_u64(fld[11], &utime) != 0 || parse_u64(fld[12], &stime) != 0 ||
      parse_u64(fld[20], &vsize) != 0) {
    return -1;
  }
  /* rss is signed in the kernel's output; a negative value reads as 0 */
  if (parse_u64(fld[21], &rss) != 0) rss = 0;
  uint64_t t = (uint64_t)ticks;
  /* With 100 ticks a second, utime 130 and stime 120 give 250 ticks, or 2,500,000 microseconds;
     the system part becomes 1 s and 200,000 microseconds. Multiplying before dividing keeps the
     fraction of a second. */
  kp->ki_runtime = (utime + stime) * 1000000 / t;
  kp->ki_rusage.ru_stime.tv_sec = (int64_t)(stime / t);
  kp->ki_rusage.ru_stime.tv_usec = (int64_t)(stime % t * 1000000 / t);
  kp->ki_size = vsize;
  kp->ki_rssize = (int64_t)rss;

  /* Storage I/O, when this process may read it. */
  snprintf(path, sizeof path, "%s/%d/io", proc_root, (int)pid);
  /* Reuses buf, which ends the life of the fields split above; their values are already stored. If
     the file cannot be read, the block counts stay 0 and the process is still reported. */
  if (read_small_file(path, buf, sizeof buf) > 0) {
    char* save = NULL;
    for (char* line = strtok_r(buf, "\n", &save); line != NULL;
         line = strtok_r(NULL, "\n", &save)) {
      uint64_t v;
      /* Comparing from the start of the line keeps cancelled_write_bytes from matching. Counts are
         whole 512-byte blocks, so 1000 bytes give 1. */
      if (strncmp(line, "read_bytes: ", 12) == 0 && parse_u64(line + 12, &v) == 0) {
        kp->ki_rusage.ru_inblock = (int64_t)(v / 512);
      } else if (strncmp(line, "write_bytes: ", 13) == 0 && parse_u64(line + 13, &v) == 0) {
        kp->ki_rusage.ru_oublock = (int64_t)(v / 512);
      }
    }
  }
  return 0;
}

const struct hk_kinfo_proc* hk_kvm_getprocs(hk_kvm* kd, int op, int arg, int* cnt) {
  (void)arg;
  if (op != HK_KERN_PROC_PROC) {
    set_err(kd, "unsupported process table operation %d", op);
    errno = EINVAL;
    return NULL;
  }
  size_t n = 0;
  int32_t* pids = list_pids(&n);
  if (pids == NULL) {
    set_err(kd, "%s: %s", proc_root, strerror(errno));
    return NULL;
  }
  /* Freed only after the new listing succeeded, so a failed listing leaves the earlier result
     valid. From here on, pointers from an earlier call are dead. */
  free(kd->procs);
  kd->nprocs = 0;
  kd->procs = calloc(n > 0 ? n : 1, sizeof *kd->procs);
  if (kd->procs == NULL) {
    free(pids);
    set_err(kd, "out of memory");
    errno = ENOMEM;
    return NULL;
  }
  long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) ticks = 100;
  /* nprocs advances only on success, so the next process overwrites a failed slot. The array has
     no gaps and stays in ascending order of process id. */
  for (size_t i = 0; i < n; ++i) {
    /* a process that ended since the listing is left out */
    if (read_proc(pids[i], ticks, &kd->procs[kd->nprocs]) == 0) kd->nprocs++;
  }
  free(pids);
  *cnt = (int)kd->nprocs;
  return kd->procs;
}

/* ---- the open-file table ---- */

/* The kind of an open file and its socket address, from its /proc/<pid>/fd link text. */
static void describe_fd(const char* link, struct hk_xfile* xf) {
  uint64_t inode;
  if (strncmp(link, "socket:[", 8) == 0) {
    char num[32];
    /* For "socket:[48213]" the length is 5 and the inode 48213. A link without the closing bracket
       or with an oversized number ends as HK_DTYPE_NONE. */
    size_t len = strcspn(link + 8, "]");
    if (len > 0 && len < sizeof num && link[8 + len] == ']') {
      memcpy(num, link + 8, len);
      num[len] = '\0';
      if (parse_u64(num, &inode) == 0) {
        xf->xf_type = HK_DTYPE_SOCKET;
        xf->xf_data = make_addr(KIND_SOCKET, inode);
        return;
      }
    }
    xf->xf_type = HK_DTYPE_NONE;
  } else if (strncmp(link, "pipe:[", 6) == 0) {
    xf->xf_type = HK_DTYPE_PIPE;
  } else if (link[0] == '/') {
    xf->xf_type = HK_DTYPE_VNODE;
  } else {
    xf->xf_type = HK_DTYPE_NONE;
  }
}

/*
 * Walks every readable descriptor of every process, writing entries into out while they fit
 * (cap entries); gives the number of entries the table has, or -1 with errno set.
 */
static ssize_t scan_files(struct hk_xfile* out, size_t cap) {
  size_t npids = 0;
  int32_t* pids = list_pids(&npids);
  if (pids == NULL) return -1;
  /* Counts entries past cap as well, which is how hk_sysctl learns the size needed. Descriptors
     closed before their link is read are not counted, so two scans can differ. */
  size_t total = 0;
  for (size_t i = 0; i < npids; ++i) {
    char path[4200];
    snprintf(path, sizeof path, "%s/%d/fd", proc_root, (int)pids[i]);
    DIR* d = opendir(path);
    if (d == NULL) continue; /* ended, or not ours to read */
    int dfd = dirfd(d);
    struct dirent* de;
    while ((de = readdir(d)) != NULL) {
      if (de->d_name[0] == '.') continue;
      char link[512];
      /* readlinkat does not terminate the text, so one byte is held back for the zero added below. */
      ssize_t len = readlinkat(dfd, de->d_name, link, sizeof link - 1);
      if (len < 0) continue;
      link[len] = '\0';
      if (total < cap) {
        struct hk_xfile* xf = &out[total];
        memset(xf, 0, sizeof *xf);
        xf->xf_pid = pids[i];
        describe_fd(link, xf);
      }
      ++total;
    }
    closedir(d);
  }
  free(pids);
  return (ssize_t)total;
}

int hk_sysctl(const int* name, unsigned int namelen, void* oldp, size_t* oldlenp, const void* newp,
              size_t newlen) {
  (void)newlen;
  if (namelen != 2 || name[0] != HK_CTL_KERN || name[1] != HK_KERN_FILE) {
    errno = ENOENT;
    return -1;
  }
  if (newp != NULL) {
    errno = EPERM;
    return -1;
  }
  if (oldlenp == NULL) {
    errno = EINVAL;
    return -1;
  }
  /* Whole entries only: 200 bytes hold 2 of 80. Without a buffer cap is 0, and the scan just
     measures. */
  size_t cap = oldp != NULL ? *oldlenp / sizeof(struct hk_xfile) : 0;
  ssize_t total = scan_files((struct hk_xfile*)oldp, cap);
  if (total < 0) return -1;
  size_t need = (size_t)total * sizeof(struct hk_xfile);
  /* The table can grow between the measuring call and this one. The entries that fit have been
     written, and *oldlenp gets the full length for another try. */
  if (oldp != NULL && (size_t)total > cap) {
    *oldlenp = need;
    errno = ENOMEM;
    return -1;
  }
  *oldlenp = need;
  return 0;
}
