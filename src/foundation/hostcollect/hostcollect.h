/*
 * Host collectors over kernel memory: the processes that listen on TCP ports, and a snapshot of
 * the process table with CPU, memory and block I/O figures. Exported under plain C names; nothing
 * in the agent calls them. They read other processes' data only with the privileges /proc asks
 * for (see kmem.h).
 */
#ifndef TQ_FOUNDATION_HOSTCOLLECT_HOSTCOLLECT_H_
#define TQ_FOUNDATION_HOSTCOLLECT_HOSTCOLLECT_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Address families of listener records. */
#define TQ_LISTENER_AF_INET 2
#define TQ_LISTENER_AF_INET6 28

/* A listening TCP socket and a process holding it (28 bytes, native byte order). */
struct tq_listener_record {
  int32_t pid;      /* 0: the socket's owner */
  uint32_t port;    /* 4: local TCP port, host byte order */
  int32_t family;   /* 8: TQ_LISTENER_AF_INET or TQ_LISTENER_AF_INET6 */
  uint8_t addr[16]; /* 12: IPv6 address, or 12 zero bytes and the IPv4 address */
};

/* A process (80 bytes, native byte order); every byte is written. */
struct tq_process_record {
  uint64_t runtime_us;    /* 0: CPU time, user and system, in microseconds */
  uint64_t stime_us;      /* 8: system CPU time in microseconds */
  uint64_t rss_bytes;     /* 16: resident set size */
  uint64_t vsize_bytes;   /* 24: virtual size */
  uint64_t read_bytes;    /* 32: blocks read from storage x 512 */
  uint64_t written_bytes; /* 40: blocks written to storage x 512 */
  int32_t pid;            /* 48 */
  uint8_t reserved[7];    /* 52: zero */
  char comm[20];          /* 59: command name, padded with zero bytes */
  uint8_t end;            /* 79: zero */
};

/*
 * The listening TCP sockets of IPv4 and IPv6, one record per process descriptor holding one.
 * Gives a buffer of *count records, to be released with free(). On failure gives NULL and sets
 * *count to a negative code: -20000 - errno (the kernel could not be opened), -30000 - errno
 * (the size of the open-file table could not be read), -40000 (the table is empty), -50000 (no
 * memory for it), -1000000 - (size / 80) (the table outgrew the room for 1,000 more entries
 * while being read; size is the length it needed), -60000 - errno (reading it failed otherwise).
 */
void* detect_listeners(int32_t* count);

/*
 * Fills buf with process records, one per process with an id above 0 and a command name, packed
 * from the start, as many as fit in buflen bytes. Gives the number of records written; -80 when
 * recsize is not 80; 0 when buflen is below 80 or the process table cannot be read.
 */
int32_t GetProcesses(void* buf, uint32_t buflen, int32_t recsize);

#ifdef __cplusplus
}
#endif

#endif /* TQ_FOUNDATION_HOSTCOLLECT_HOSTCOLLECT_H_ */
