/*
 * Kernel-memory access for the host collectors, backed by Linux's /proc.
 *
 * The collectors walk the kernel's open-file table and the objects it points to (sockets, their
 * protocol control blocks, protocol switches and domains), and read the process table. This
 * layer presents the running system in that shape:
 *
 *   - hk_sysctl({HK_CTL_KERN, HK_KERN_FILE}) gives the open-file table: one 80-byte
 *     `struct hk_xfile` per open descriptor of every process whose /proc/<pid>/fd can be read,
 *     in ascending process id order. A socket's `xf_data` is the kernel address of its socket
 *     object.
 *   - hk_kvm_read() copies a kernel object at such an address: the socket (from the socket
 *     tables in /proc/net: tcp, tcp6, udp, udp6 and unix, matched by inode), its protocol
 *     control block, the TCP control block, the protocol switch and its domain. An address that
 *     names no object fails.
 *   - hk_kvm_getprocs() gives one `struct hk_kinfo_proc` per process (/proc/<pid>/stat and io).
 *
 * Kernel addresses are tokens made by this layer (object kind and inode), valid with any handle.
 * The socket tables are read once per handle, at its first socket read; the process table at
 * each hk_kvm_getprocs() call. Other users' processes are visible only with the privileges
 * /proc asks for (their descriptors and I/O counters are otherwise left out).
 *
 * The structures below are this kernel's own layouts; every byte not named by a field is 0.
 */
#ifndef TQ_FOUNDATION_HOSTCOLLECT_KMEM_H_
#define TQ_FOUNDATION_HOSTCOLLECT_KMEM_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* sysctl names */
#define HK_CTL_KERN 1
#define HK_KERN_FILE 15
/* hk_kvm_getprocs: one entry per process */
#define HK_KERN_PROC_PROC 8

/* xf_type: kinds of open files */
#define HK_DTYPE_NONE 0 /* anything else (event descriptors, anonymous inodes) */
#define HK_DTYPE_VNODE 1
#define HK_DTYPE_SOCKET 2
#define HK_DTYPE_PIPE 3

/* so_type */
#define HK_SOCK_STREAM 1
#define HK_SOCK_DGRAM 2
#define HK_SOCK_RAW 3
#define HK_SOCK_SEQPACKET 5

/* dom_family */
#define HK_AF_UNIX 1
#define HK_AF_INET 2
#define HK_AF_INET6 28

/* t_state */
#define HK_TCPS_CLOSED 0
#define HK_TCPS_LISTEN 1
#define HK_TCPS_SYN_SENT 2
#define HK_TCPS_SYN_RECEIVED 3
#define HK_TCPS_ESTABLISHED 4
#define HK_TCPS_CLOSE_WAIT 5
#define HK_TCPS_FIN_WAIT_1 6
#define HK_TCPS_CLOSING 7
#define HK_TCPS_LAST_ACK 8
#define HK_TCPS_FIN_WAIT_2 9
#define HK_TCPS_TIME_WAIT 10

/* An entry of the open-file table (80 bytes). */
struct hk_xfile {
  uint8_t xf_pad0[8];
  int32_t xf_pid; /* 8: owning process */
  uint8_t xf_pad1[20];
  int16_t xf_type; /* 32: HK_DTYPE_* */
  uint8_t xf_pad2[22];
  uint64_t xf_data; /* 56: kernel address of the socket object, 0 for other files */
  uint8_t xf_pad3[16];
};

/* A socket (696 bytes). */
struct hk_socket {
  uint8_t so_pad0[4];
  int16_t so_type; /* 4: HK_SOCK_*, 0 when the socket's kind is unknown */
  uint8_t so_pad1[10];
  uint64_t so_pcb; /* 16: protocol control block */
  uint8_t so_pad2[8];
  uint64_t so_proto; /* 32: protocol switch */
  uint8_t so_pad3[656];
};

/* An internet protocol control block (392 bytes). */
struct hk_inpcb {
  uint8_t inp_pad0[48];
  uint64_t inp_ppcb; /* 48: the TCP control block, 0 for other protocols */
  uint8_t inp_pad1[142];
  uint16_t inp_lport; /* 198: local port, network byte order */
  uint8_t inp_pad2[16];
  uint8_t inp_laddr[16]; /* 216: IPv6 address, or 12 zero bytes and the IPv4 address */
  uint8_t inp_pad3[160];
};

/* A TCP control block (640 bytes). */
struct hk_tcpcb {
  uint8_t t_pad0[48];
  int32_t t_state; /* 48: HK_TCPS_* */
  uint8_t t_pad1[588];
};

/* A protocol switch (104 bytes). */
struct hk_protosw {
  uint8_t pr_pad0[8];
  uint64_t pr_domain; /* 8: the domain */
  uint8_t pr_pad1[88];
};

/* A protocol domain (112 bytes). */
struct hk_domain {
  int32_t dom_family; /* 0: HK_AF_* */
  uint8_t dom_pad0[108];
};

struct hk_timeval {
  int64_t tv_sec;
  int64_t tv_usec;
};

struct hk_rusage {
  struct hk_timeval ru_stime; /* system CPU time */
  int64_t ru_inblock;         /* blocks (512 bytes) read from storage */
  int64_t ru_oublock;         /* blocks (512 bytes) written to storage */
};

/* A process-table entry. */
struct hk_kinfo_proc {
  int32_t ki_pid;
  char ki_comm[20];    /* command name, NUL-terminated */
  uint64_t ki_runtime; /* CPU time, user and system, in microseconds */
  uint64_t ki_size;    /* virtual size in bytes */
  int64_t ki_rssize;   /* resident set size in pages */
  struct hk_rusage ki_rusage;
};

/* An open view of the running kernel. */
typedef struct hk_kvm hk_kvm;

/*
 * Opens the running kernel read-only. On failure gives NULL with errno set, and writes
 * "<errprefix>: <message>" to standard error when errprefix is not NULL.
 */
hk_kvm* hk_kvm_open(const char* errprefix);
int hk_kvm_close(hk_kvm* kd);

/*
 * Copies n bytes of the kernel object at addr into buf. Gives n, or -1 when addr names no object
 * or the object is shorter than n (the reason is in hk_kvm_geterr()).
 */
ssize_t hk_kvm_read(hk_kvm* kd, uint64_t addr, void* buf, size_t n);

/*
 * The process table (op HK_KERN_PROC_PROC, arg ignored): an array owned by kd, valid until the
 * next call or hk_kvm_close, and its length in *cnt. NULL with errno set on failure.
 */
const struct hk_kinfo_proc* hk_kvm_getprocs(hk_kvm* kd, int op, int arg, int* cnt);

/* The last error of kd. */
const char* hk_kvm_geterr(const hk_kvm* kd);

/*
 * Reads a kernel value by name; only {HK_CTL_KERN, HK_KERN_FILE} is known (others fail with
 * ENOENT; newp must be NULL, or EPERM). With oldp NULL, *oldlenp is set to the size the value
 * has now. Otherwise up to *oldlenp bytes are copied and *oldlenp is set to the bytes copied;
 * when the value does not fit, -1 with errno ENOMEM and *oldlenp set to the size it needs.
 */
int hk_sysctl(const int* name, unsigned int namelen, void* oldp, size_t* oldlenp, const void* newp,
              size_t newlen);

/* Where /proc is (NULL restores "/proc"). For tests; not thread-safe. */
void hk_set_proc_root(const char* path);

#ifdef __cplusplus
}
#endif

#endif /* TQ_FOUNDATION_HOSTCOLLECT_KMEM_H_ */
