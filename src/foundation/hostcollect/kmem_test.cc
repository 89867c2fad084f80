// The collectors and their kernel layer over a made-up /proc tree, so every field can be checked
// exactly: socket tables with known addresses and states, descriptors that share a socket, and
// processes whose entries are incomplete or vanished.
#include "foundation/hostcollect/kmem.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/hostcollect/hostcollect.h"

namespace {

namespace fs = std::filesystem;

// Builds a throwaway directory tree shaped like /proc and points the kernel layer at it, so that
// each test can compare exact values. A test first writes its files and descriptor links, then
// calls Use() to redirect the layer, and only then runs the collectors or the hk_ calls. The
// redirected root is process-wide state, which is why TearDown restores it even for tests that
// changed it directly.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tq-hostcollect-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // Restored before the tree is deleted, so the layer never points at a removed directory and
    // the next test starts from the default root.
    hk_set_proc_root(nullptr);
    fs::remove_all(root_);
  }

  // Creates missing parent directories, so callers can write "100/stat" directly. The temporary
  // stream closes at the end of its statement, which puts the text on disk before any reader opens
  // the file.
  void File(const std::string& rel, const std::string& text) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // The link targets, such as "socket:[1001]", need not exist: a symlink may dangle, and its text
  // is what carries the kind and inode. Each pid and fd pair can be used once per test, because
  // creating a link that already exists throws.
  void Fd(int pid, int fd, const std::string& target) {
    fs::path dir = root_ / std::to_string(pid) / "fd";
    fs::create_directories(dir);
    fs::create_symlink(target, dir / std::to_string(fd));
  }
  // Kept apart from Populate() so that a test can also run against an empty tree.
  void Use() { hk_set_proc_root(root_.c_str()); }

  // The tree shared by most tests.
  void Populate() {
    const std::string tcp_head =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n";
    File("net/tcp",
         tcp_head +
             // 10.1.2.3:8080 listening, an established connection, 0.0.0.0:22 held by nobody
             "   0: 0302010A:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 "
             "       0 1001 1 0000000000000000 100 0 0 10 0\n"
             "   1: 0100007F:1F91 0100007F:C000 01 00000000:00000000 00:00000000 00000000  1000 "
             "       0 1002 1 0000000000000000 20 4 30 10 -1\n"
             "   2: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 "
             "       0 1003 1 0000000000000000 100 0 0 10 0\n");
    // An IPv6 address is four such words, each swapped on its own: B80D0120 gives 20 01 0D B8 and
    // the last word, 01000000, gives 00 00 00 01, hence 2001:db8::1.
    File("net/tcp6",
         tcp_head +
             // [::]:8082 and [2001:db8::1]:8083 listening
             "   0: 00000000000000000000000000000000:1F92 00000000000000000000000000000000:0000 "
             "0A 00000000:00000000 00:00000000 00000000     0        0 2001 1 0 100 0 0 10 0\n"
             "   1: B80D0120000000000000000001000000:1F93 00000000000000000000000000000000:0000 "
             "0A 00000000:00000000 00:00000000 00000000     0        0 2002 1 0 100 0 0 10 0\n");
    // Port 0035 is 53, the value KernelReads expects after converting from network byte order.
    File("net/udp",
         "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
         "timeout inode ref pointer drops\n"
         "  7: 00000000:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000     0     "
         "   0 3001 2 0000000000000000 0\n");
    File("net/unix",
         "Num       RefCount Protocol Flags    Type St Inode Path\n"
         "0000000000000000: 00000002 00000000 00010000 0001 01 4001 /run/app.sock\n");
    // no net/udp6: a missing table is empty

    Fd(100, 3, "socket:[1001]");
    Fd(100, 4, "socket:[1002]");
    Fd(100, 5, "/dev/null");
    Fd(100, 6, "pipe:[77]");
    Fd(200, 0, "socket:[2001]");
    Fd(200, 1, "socket:[3001]");
    Fd(200, 2, "socket:[4001]");
    Fd(200, 9, "socket:[2002]");
    Fd(200, 10, "socket:[99999]");  // a socket of a kind the tables do not list
    Fd(300, 7, "socket:[1001]");    // shares the listener of process 100
    Fd(500, 1, "anon_inode:[eventfd]");

    // Process 100: a command name with blanks and parentheses, and storage I/O.
    File("100/stat",
         "100 (a) b)) S 1 100 100 0 -1 4194560 1000 0 0 0 250 50 0 0 20 0 1 0 12345 10485760 "
         "300 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n");
    // The byte counts become whole 512-byte blocks: 4096 is exactly 8 blocks, but 1000 is cut to 1
    // block and so is reported as 512.
    File("100/io",
         "rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: 4096\nwrite_bytes: 1000\n"
         "cancelled_write_bytes: 0\n");
    // Process 200: a long name, no io file.
    File("200/stat",
         "200 (abcdefghijklmnopqrstuvwxyz) R 1 200 200 0 -1 0 0 0 0 0 7 3 0 0 20 0 1 0 1 4096 2 "
         "0\n");
    // Process 300: no command name; 400: vanished (no stat); 500: plain.
    File("300/stat", "300 () S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 0 0 0\n");
    File("500/stat", "500 (sleep) S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 1 8192 1 0\n");
    // A numeric directory without a stat file imitates a process that exits between the directory
    // listing and the read.
    fs::create_directories(root_ / "400");
    fs::create_directories(root_ / "self");  // not a process id
  }

  fs::path root_;
};

using Listener = std::tuple<int32_t, uint32_t, int32_t, std::vector<uint8_t>>;

// Turns the packed result into sortable tuples, so the comparison does not depend on the order of
// the scan. Duplicates are kept, so a listener reported twice for one process would fail the test.
// Copying each record with memcpy avoids any assumption about the buffer's alignment.
std::vector<Listener> Listeners(const void* buf, int32_t count) {
  std::vector<Listener> out;
  for (int32_t i = 0; i < count; ++i) {
    tq_listener_record r;
    memcpy(&r, static_cast<const char*>(buf) + i * sizeof r, sizeof r);
    out.emplace_back(r.pid, r.port, r.family, std::vector<uint8_t>(r.addr, r.addr + 16));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An IPv4 address occupies the last four of the 16 address bytes, with twelve zero bytes before
// it, as in inp_laddr.
std::vector<uint8_t> V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  std::vector<uint8_t> v(16, 0);
  v[12] = a;
  v[13] = b;
  v[14] = c;
  v[15] = d;
  return v;
}

// Inode 1001 must appear once for each process holding it, 100 and 300. Left out are the
// established connection 1002, the listener 1003 that no descriptor refers to, and the UDP, unix
// and unlisted sockets.
TEST_F(FakeProc, ListenersWithTheirProcesses) {
  Populate();
  Use();
  int32_t count = 0;
  void* buf = detect_listeners(&count);
  ASSERT_NE(buf, nullptr) << count;
  std::vector<uint8_t> any6(16, 0);
  std::vector<uint8_t> doc6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(Listeners(buf, count), (std::vector<Listener>{
                                       {100, 8080, 2, V4(10, 1, 2, 3)},
                                       {200, 8082, 28, any6},
                                       {200, 8083, 28, doc6},
                                       {300, 8080, 2, V4(10, 1, 2, 3)},
                                   }));
  // The caller owns the returned array, which is released with free.
  free(buf);
}

TEST_F(FakeProc, OpenFileTable) {
  Populate();
  Use();
  const int mib[2] = {HK_CTL_KERN, HK_KERN_FILE};
  size_t size = 0;
  ASSERT_EQ(hk_sysctl(mib, 2, nullptr, &size, nullptr, 0), 0);
  // Eleven descriptors: four in process 100, five in 200, and one each in 300 and 500.
  EXPECT_EQ(size, 11 * sizeof(hk_xfile));

  std::vector<hk_xfile> table(20);
  size_t len = 5 * sizeof(hk_xfile);  // too small: refused with the size it needs
  errno = 0;
  EXPECT_EQ(hk_sysctl(mib, 2, table.data(), &len, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(len, size);

  // The refused call replaced len with the size needed, so the real capacity has to be set again.
  len = table.size() * sizeof(hk_xfile);
  ASSERT_EQ(hk_sysctl(mib, 2, table.data(), &len, nullptr, 0), 0);
  ASSERT_EQ(len, size);
  int sockets = 0, pipes = 0, files = 0, others = 0;
  for (size_t i = 0; i < 11; ++i) {
    const hk_xfile& xf = table[i];
    if (i > 0) {
      EXPECT_LE(table[i - 1].xf_pid, xf.xf_pid);  // ascending process ids
    }
    switch (xf.xf_type) {
      case HK_DTYPE_SOCKET:
        ++sockets;
        EXPECT_NE(xf.xf_data, 0u);
        break;
      case HK_DTYPE_PIPE:
        ++pipes;
        EXPECT_EQ(xf.xf_data, 0u);
        break;
      case HK_DTYPE_VNODE:
        ++files;
        EXPECT_EQ(xf.xf_data, 0u);
        break;
      default:
        ++others;
        EXPECT_EQ(xf.xf_data, 0u);
    }
  }
  // Descriptors are counted, not distinct sockets: inode 1001 counts twice, and 99999 counts
  // although no socket table lists it.
  EXPECT_EQ(sockets, 8);
  EXPECT_EQ(pipes, 1);
  EXPECT_EQ(files, 1);
  EXPECT_EQ(others, 1);

  const int other[2] = {HK_CTL_KERN, 99};
  errno = 0;
  EXPECT_EQ(hk_sysctl(other, 2, nullptr, &size, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Follows the addresses as a collector would: file entry to socket, socket to protocol switch to
// domain, and socket to control block. ASSERT guards each read whose result supplies the next
// address, since a failed read would leave that address uninitialized.
TEST_F(FakeProc, KernelReads) {
  Populate();
  Use();
  const int mib[2] = {HK_CTL_KERN, HK_KERN_FILE};
  std::vector<hk_xfile> table(20);
  size_t len = table.size() * sizeof(hk_xfile);
  ASSERT_EQ(hk_sysctl(mib, 2, table.data(), &len, nullptr, 0), 0);
  hk_kvm* kd = hk_kvm_open("kmem_test");
  ASSERT_NE(kd, nullptr);
  int unknown_kind = 0;
  // After the call len holds the bytes copied, so the division gives the entries filled in, not
  // the 20 allocated.
  for (size_t i = 0; i < len / sizeof(hk_xfile); ++i) {
    if (table[i].xf_type != HK_DTYPE_SOCKET) continue;
    hk_socket so;
    ASSERT_EQ(hk_kvm_read(kd, table[i].xf_data, &so, sizeof so), (ssize_t)sizeof so);
    // Inode 99999 is in no table, yet its address is still readable. Its type of 0 marks it as
    // unknown, and none of its other addresses are followed.
    if (so.so_type == 0) {
      ++unknown_kind;
      continue;
    }
    hk_protosw pr;
    hk_domain dom;
    ASSERT_EQ(hk_kvm_read(kd, so.so_proto, &pr, sizeof pr), (ssize_t)sizeof pr);
    ASSERT_EQ(hk_kvm_read(kd, pr.pr_domain, &dom, sizeof dom), (ssize_t)sizeof dom);
    // Leaves before the control block is read, because hk_inpcb describes internet sockets only.
    if (dom.dom_family == HK_AF_UNIX) {
      EXPECT_EQ(so.so_type, HK_SOCK_STREAM);
      continue;
    }
    hk_inpcb inp;
    ASSERT_EQ(hk_kvm_read(kd, so.so_pcb, &inp, sizeof inp), (ssize_t)sizeof inp);
    if (so.so_type == HK_SOCK_DGRAM) {
      EXPECT_EQ(inp.inp_ppcb, 0u);  // no TCP control block for UDP
      EXPECT_EQ(ntohs(inp.inp_lport), 53);
      hk_tcpcb tp;
      EXPECT_EQ(hk_kvm_read(kd, inp.inp_ppcb, &tp, sizeof tp), -1);
    }
  }
  EXPECT_EQ(unknown_kind, 1);

  char big[1024];
  // Four bytes would fit in any of the objects, so only the address can make these reads fail.
  EXPECT_EQ(hk_kvm_read(kd, 0, big, 4), -1);
  EXPECT_NE(std::string(hk_kvm_geterr(kd)).find("invalid address"), std::string::npos);
  EXPECT_EQ(hk_kvm_read(kd, 0x12345678, big, 4), -1);
  auto socket = std::find_if(table.begin(), table.end(),
                             [](const hk_xfile& xf) { return xf.xf_type == HK_DTYPE_SOCKET; });
  EXPECT_EQ(hk_kvm_read(kd, socket->xf_data, big, sizeof big), -1);  // longer than a socket
  hk_kvm_close(kd);
}

TEST_F(FakeProc, ProcessRecords) {
  Populate();
  Use();
  // Clock ticks and page size belong to the host, so expected values are computed from them. At
  // 100 ticks per second, the 250 user and 50 system ticks of process 100 make 3,000,000
  // microseconds.
  const long ticks = sysconf(_SC_CLK_TCK);
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  std::vector<tq_process_record> recs(8);
  std::memset(recs.data(), 0xAB, recs.size() * sizeof recs[0]);  // stale bytes must not survive
  int32_t n = GetProcesses(recs.data(), static_cast<uint32_t>(recs.size() * 80), 80);
  ASSERT_EQ(n, 3);  // 300 has no command name and 400 has vanished: left out, records packed

  const tq_process_record& a = recs[0];
  EXPECT_EQ(a.pid, 100);
  EXPECT_EQ(std::string(a.comm), "a) b)");
  EXPECT_EQ(a.runtime_us, 300u * 1000000 / ticks);
  EXPECT_EQ(a.stime_us, 50u * 1000000 / ticks);
  EXPECT_EQ(a.vsize_bytes, 10485760u);
  EXPECT_EQ(a.rss_bytes, 300 * page);
  EXPECT_EQ(a.read_bytes, 4096u);
  EXPECT_EQ(a.written_bytes, 512u);  // whole 512-byte blocks

  const tq_process_record& b = recs[1];
  EXPECT_EQ(b.pid, 200);
  // The 26-letter name is cut to 19 characters plus the terminator. Comparing all 20 bytes checks
  // that the terminator is present.
  EXPECT_EQ(std::string(b.comm, 20), std::string("abcdefghijklmnopqrs") + '\0');
  EXPECT_EQ(b.read_bytes, 0u);  // no io file
  EXPECT_EQ(b.written_bytes, 0u);
  EXPECT_EQ(recs[2].pid, 500);
  EXPECT_EQ(std::string(recs[2].comm), "sleep");

  for (int i = 0; i < n; ++i) {
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&recs[i]);
    // Bytes 52 to 58 lie between the numeric fields and the name, which starts at byte 59. With
    // the 0xAB fill beforehand, any byte the collector leaves unwritten shows up here and in the
    // loop over the name's tail.
    for (int k = 52; k < 59; ++k) EXPECT_EQ(raw[k], 0) << "record " << i << " byte " << k;
    for (int k = 59 + static_cast<int>(strlen(recs[i].comm)); k < 80; ++k) {
      EXPECT_EQ(raw[k], 0) << "record " << i << " byte " << k;
    }
  }
  // A buffer with room for two records gets the first two.
  std::vector<tq_process_record> two(2);
  // The stated size, 239 bytes, is one short of three records, so the count must round down to 2
  // and no partial third record may be written.
  EXPECT_EQ(GetProcesses(two.data(), 2 * 80 + 79, 80), 2);
  EXPECT_EQ(two[1].pid, 200);
}

TEST_F(FakeProc, Failures) {
  hk_set_proc_root((root_ / "missing").c_str());
  int32_t count = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(detect_listeners(&count), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  // The count carries the error when the result is null: a fixed base minus errno, so ENOENT,
  // which is 2 on Linux, gives -20002.
  EXPECT_EQ(count, -20000 - ENOENT);
  EXPECT_NE(err.find("listeners.c: "), std::string::npos) << err;
  std::vector<tq_process_record> recs(4);
  testing::internal::CaptureStderr();
  EXPECT_EQ(GetProcesses(recs.data(), 4 * 80, 80), 0);
  testing::internal::GetCapturedStderr();

  Use();  // an empty tree: no processes, no open files
  EXPECT_EQ(detect_listeners(&count), nullptr);
  // An existing but empty root also gives null, but with a code of its own and no errno part.
  // GetProcesses, in contrast, returns 0 both here and for the missing root.
  EXPECT_EQ(count, -40000);
  EXPECT_EQ(GetProcesses(recs.data(), 4 * 80, 80), 0);
}

}  // namespace
