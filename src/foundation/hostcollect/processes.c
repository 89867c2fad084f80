/* GetProcesses: a snapshot of the process table (see hostcollect.h). */
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include "foundation/hostcollect/hostcollect.h"
#include "foundation/hostcollect/kmem.h"

/* Fills the caller's buffer with packed 80-byte records, one for each kernel process entry that
   has a positive pid and a name. The kernel handle stays open until the last entry is converted.
   The asserts stop the build if the record's layout shifts. */
_Static_assert(sizeof(struct tq_process_record) == 80, "process record size");
_Static_assert(offsetof(struct tq_process_record, pid) == 48, "process id");
_Static_assert(offsetof(struct tq_process_record, comm) == 59, "command name");
_Static_assert(offsetof(struct tq_process_record, end) == 79, "last byte");

#define RECORD_SIZE 80

int32_t GetProcesses(void* buf, uint32_t buflen, int32_t recsize) {
  /* A negative result means a record size mismatch; 0 also covers a short buffer or a failed
     kernel read. */
  if (recsize != RECORD_SIZE) return -RECORD_SIZE;
  if (buflen < RECORD_SIZE) return 0;

  hk_kvm* kd = hk_kvm_open("processes.c");
  if (kd == NULL) return 0;
  int cnt = 0;
  const struct hk_kinfo_proc* kp = hk_kvm_getprocs(kd, HK_KERN_PROC_PROC, 0, &cnt);
  if (kp == NULL || cnt <= 0) {
    hk_kvm_close(kd);
    return 0;
  }

  const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
  /* Whole records only: a buflen of 200 gives room for 2 and leaves 40 bytes untouched. */
  const size_t room = buflen / RECORD_SIZE;
  size_t written = 0;
  for (int i = 0; i < cnt && written < room; ++i) {
    const struct hk_kinfo_proc* p = &kp[i];
    if (p->ki_pid <= 0 || p->ki_comm[0] == '\0') continue;
    struct tq_process_record rec;
    /* Clears the bytes of comm that a short name leaves unwritten. */
    memset(&rec, 0, sizeof rec);
    rec.runtime_us = p->ki_runtime;
    rec.stime_us =
        (uint64_t)p->ki_rusage.ru_stime.tv_sec * 1000000 + (uint64_t)p->ki_rusage.ru_stime.tv_usec;
    rec.rss_bytes = (uint64_t)p->ki_rssize * page;
    rec.vsize_bytes = p->ki_size;
    rec.read_bytes = (uint64_t)p->ki_rusage.ru_inblock * 512;
    rec.written_bytes = (uint64_t)p->ki_rusage.ru_oublock * 512;
    rec.pid = p->ki_pid;
    for (size_t k = 0; k < sizeof rec.comm && p->ki_comm[k] != '\0'; ++k)
      rec.comm[k] = p->ki_comm[k];
    /* A byte copy, so buf needs no particular alignment. */
    memcpy((char*)buf + written * RECORD_SIZE, &rec, RECORD_SIZE);
    ++written;
  }
  hk_kvm_close(kd);
  return (int32_t)written;
}
