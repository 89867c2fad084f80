/* detect_listeners: the processes that listen on TCP ports (see hostcollect.h). */
#include <arpa/inet.h>
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/hostcollect/hostcollect.h"
#include "foundation/hostcollect/kmem.h"

_Static_assert(sizeof(struct tq_listener_record) == 28, "listener record size");
_Static_assert(offsetof(struct tq_listener_record, addr) == 12, "listener address");

/* Room for 1,000 more open files than the table had when its size was asked. */
#define FILE_TABLE_SLACK (1000 * sizeof(struct hk_xfile))

/* Reads a whole kernel object; 0 on success. */
static int kread(hk_kvm* kd, uint64_t addr, void* obj, size_t size) {
  return hk_kvm_read(kd, addr, obj, size) == (ssize_t)size ? 0 : -1;
}

void* detect_listeners(int32_t* count) {
  *count = -1;
  hk_kvm* kd = hk_kvm_open("listeners.c");
  if (kd == NULL) {
    *count = -20000 - errno;
    return NULL;
  }

  const int mib[2] = {HK_CTL_KERN, HK_KERN_FILE};
  size_t size = 0;
  if (hk_sysctl(mib, 2, NULL, &size, NULL, 0) != 0) {
    *count = -30000 - errno;
    hk_kvm_close(kd);
    return NULL;
  }
  if (size == 0) {
    *count = -40000;
    hk_kvm_close(kd);
    return NULL;
  }
  size_t len = size + FILE_TABLE_SLACK;
  char* buf = malloc(len);
  if (buf == NULL) {
    *count = -50000;
    hk_kvm_close(kd);
    return NULL;
  }
  if (hk_sysctl(mib, 2, buf, &len, NULL, 0) != 0) {
    int e = errno;
    *count = e == ENOMEM ? -1000000 - (int32_t)(len / sizeof(struct hk_xfile)) : -60000 - e;
    free(buf);
    hk_kvm_close(kd);
    return NULL;
  }

  /*
   * Records are written from the start of the same buffer: a record is smaller than a table
   * entry, and each entry is copied out before its place can be written.
   */
  *count = 0;
  size_t entries = len / sizeof(struct hk_xfile);
  for (size_t i = 0; i < entries; ++i) {
    struct hk_xfile xf;
    memcpy(&xf, buf + i * sizeof xf, sizeof xf);
    if (xf.xf_type != HK_DTYPE_SOCKET) continue;

    struct hk_socket so;
    struct hk_inpcb inp;
    struct hk_tcpcb tp;
    struct hk_protosw pr;
    struct hk_domain dom;
    if (kread(kd, xf.xf_data, &so, sizeof so) != 0 || so.so_type != HK_SOCK_STREAM) continue;
    if (kread(kd, so.so_pcb, &inp, sizeof inp) != 0) continue;
    if (kread(kd, inp.inp_ppcb, &tp, sizeof tp) != 0 || tp.t_state != HK_TCPS_LISTEN) continue;
    if (kread(kd, so.so_proto, &pr, sizeof pr) != 0) continue;
    if (kread(kd, pr.pr_domain, &dom, sizeof dom) != 0) continue;
    if (dom.dom_family != HK_AF_INET && dom.dom_family != HK_AF_INET6) continue;

    struct tq_listener_record rec;
    rec.pid = xf.xf_pid;
    rec.port = ntohs(inp.inp_lport);
    rec.family = dom.dom_family == HK_AF_INET ? TQ_LISTENER_AF_INET : TQ_LISTENER_AF_INET6;
    memcpy(rec.addr, inp.inp_laddr, sizeof rec.addr);
    memcpy(buf + (size_t)*count * sizeof rec, &rec, sizeof rec);
    ++*count;
  }
  hk_kvm_close(kd);
  return buf;
}
