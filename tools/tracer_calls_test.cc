// The tracer's call decoders, each row alone: a call's arguments and the
// bytes they point at, made here, read as the text strace writes, with what
// the tracer keeps of them (a write's bytes, an open's path, an exec's
// arguments). No tracee: the memory is the case's own.

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tracer_calls.h"
#include "tracer_decode.h"

namespace {

// Where the cases' arguments point.
constexpr unsigned long long a1 = 0x10000, a2 = 0x20000, a3 = 0x30000, a4 = 0x40000;

// Copies the object's raw storage, padding included, so T must be a plain type with no pointers of
// its own: an int, a struct, a std::array. bytes_of(3 << 8) is the four bytes of the int 768, in
// the machine's own byte order.
template <class T> std::string bytes_of(const T &v) {
  return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

// Overload resolution prefers this more specialised form for a vector. The general one would copy
// the vector's own bookkeeping, pointers included, instead of its elements. An empty vector gives
// an empty string.
template <class T> std::string bytes_of(const std::vector<T> &v) {
  return std::string(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(T));
}

// Builds a System V message buffer: the type as a long, then the text with no terminator. The
// length a call passes counts the text alone, so msgsnd_waits passes 4 for "1234" and leaves out
// the long.
std::string record(long type, const std::string &text) { return bytes_of(type) + text; }

// Puts the terminating zero inside the string's size. memory_of serves just the bytes that size()
// counts, and where several strings share a region, as in execve_with_arguments, the zero is what
// ends each of them.
std::string cstring(const std::string &s) { return s + '\0'; }

// One element of an iovec array; a case joins two of them with + to make an array of two. The
// address is a key into the case's memory map and is never dereferenced here.
std::string iovec_at(unsigned long long at, size_t n) {
  struct iovec v = {reinterpret_cast<void *>(at), n}; // NOLINT(performance-no-int-to-ptr)
  return bytes_of(v);
}

// The fields go in by position, seconds first, then nanoseconds.
std::string timespec_of(long sec, long nsec) {
  struct timespec ts = {sec, nsec};
  return bytes_of(ts);
}

// Gives a braced list of operations its type: bytes_of is a template and could not deduce T from
// bare braces.
std::string sembufs(const std::vector<sembuf> &ops) { return bytes_of(ops); }

// One row of the tables below, filled by position. The fields from semaphores on have defaults, so
// a row may stop after text, but one that expects kept bytes must first give 0 for semaphores, and
// one that expects a path must give "" for bytes as well. The result is in the kernel's form:
// -ENOENT here reads as "-1 ENOENT (...)" in the text.
struct call_case {
  const char *name;
  long nr;
  std::array<unsigned long long, 6> args;
  std::map<unsigned long long, std::string> memory; // each region by its address
  long result;
  std::string text; // the whole call, as strace writes it
  // The size reported for any semaphore set. SETALL and GETALL carry no length of their own, so
  // this bounds the array: semctl_setall_as_long_as_the_set has four values in memory and 3 here,
  // and its text shows three.
  size_t semaphores = 0;
  // What the tracer keeps of the arguments.
  std::string bytes = "", path = "";
  // The expected program arguments, without the null pointer that ends the array in memory.
  std::vector<std::string> argv = {};
};

// A failure names the case, not its bytes.
void PrintTo(const call_case &c, std::ostream *os) { *os << c.name; }

// The case's memory: a read inside a region gets its bytes from there on,
// as far as the region goes; anywhere else, nothing.
tracer::memory memory_of(const call_case &c) {
  // A copy that the callbacks hold by value, so the memory outlives the case it came from. A
  // caller may pass a temporary, as the test of an untraced call does.
  auto regions = c.memory;
  auto read = [regions](unsigned long long addr, size_t n) -> std::string {
    // upper_bound finds the first region that starts after addr, so the one before it is the only
    // region that can hold addr. With regions at 0x10000 and 0x20000, address 0x10004 finds
    // 0x20000, steps back to 0x10000 and reads from offset 4.
    auto r = regions.upper_bound(addr);
    // Either there are no regions or they all start after addr. Stepping back from begin() would
    // be undefined.
    if (r == regions.begin())
      return "";
    --r;
    // The address lies past the end of the nearest region. Without this check substr would throw
    // for an offset beyond the size.
    if (addr - r->first >= r->second.size())
      return "";
    // substr stops at the region's end, so a read may return fewer than n bytes: 16 asked of a
    // region holding "XXXX" gives 4.
    return r->second.substr(addr - r->first, n);
  };
  size_t sems = c.semaphores;
  // The callbacks go in by position: raw bytes, a string, a semaphore count. The string is what
  // comes before the first zero within 4096 bytes; with no zero there, find gives npos and
  // everything read is kept. The count is the same for every set id.
  return {read, [read](unsigned long long addr) { return read(addr, 4096).substr(0, read(addr, 4096).find('\0')); },
          [sems](int) { return sems; }};
}

// Carries the row as the test's parameter and has no state. The plain TESTs below that are also
// named decoders do not use it, as TEST derives from testing::Test.
struct decoders : testing::TestWithParam<call_case> {};

// Runs a row through both halves of the decoding, the entry and then the return with the result,
// on one tracee. The same memory serves both, so a row for a call that the kernel fills in, such
// as read, pipe or GETALL, holds the filled bytes from the start.
TEST_P(decoders, read_as_strace_writes_them) {
  const call_case &c = GetParam();
  tracer::memory m = memory_of(c);
  tracer::tracee t;
  t.nr = c.nr;
  // All six arguments are copied; those a row leaves out are zero by aggregate initialisation.
  std::copy(c.args.begin(), c.args.end(), t.args);
  tracer::decode_entry(m, t);
  EXPECT_EQ(tracer::decode_call(m, t, c.result), c.text) << c.name;
  // These three comparisons run for every row, so a default is an expectation too: msgsnd and
  // mq_timedsend send text, yet their rows demand that no bytes are kept.
  EXPECT_EQ(t.bytes, c.bytes) << c.name << ": the bytes kept";
  EXPECT_EQ(t.path, c.path) << c.name << ": the path kept";
  EXPECT_EQ(t.argv, c.argv) << c.name << ": the arguments kept";
}

// GoogleTest accepts only letters, digits and underscores in such a name, and each name must be
// unique within its instantiation.
std::string name_of(const testing::TestParamInfo<call_case> &p) { return p.param.name; }

// Permission bits are expected in octal after the named flags. The 0x100 bit on a semctl command
// does not show in the text. GETALL's array is expected only on success: semctl_getall_fails has
// readable values and a set size, but its text shows the bare address. Commands that take no
// fourth argument, such as IPC_RMID and GETNCNT, are written without one.
const call_case sem_cases[] = {
    {"semget_creates", SYS_semget, {75, 3, IPC_CREAT | 0777}, {}, 0, "semget(75, 3, IPC_CREAT|0777) = 0"},
    {"semget_private_exclusive",
     SYS_semget,
     {static_cast<unsigned long long>(IPC_PRIVATE), 1, IPC_CREAT | IPC_EXCL | 0600},
     {},
     5,
     "semget(IPC_PRIVATE, 1, IPC_CREAT|IPC_EXCL|0600) = 5"},
    {"semget_fails",
     SYS_semget,
     {75, 3, 0777},
     {},
     -ENOENT,
     "semget(75, 3, 0777) = -1 ENOENT (No such file or directory)"},
#ifdef SYS_semop
    {"semop_every_flag",
     SYS_semop,
     {3, a1, 2},
     {{a1, sembufs({{0, -2, SEM_UNDO}, {1, 0, SEM_UNDO | IPC_NOWAIT}})}},
     0,
     "semop(3, [{sem_num=0, sem_op=-2, sem_flg=SEM_UNDO}, {sem_num=1, sem_op=0, sem_flg=SEM_UNDO|IPC_NOWAIT}], 2) = 0"},
    {"semop_no_flag",
     SYS_semop,
     {3, a1, 1},
     {{a1, sembufs({{2, 3, 0}})}},
     0,
     "semop(3, [{sem_num=2, sem_op=3, sem_flg=0}], 1) = 0"},
    {"semop_unreadable_operations", SYS_semop, {3, a1, 1}, {}, 0, "semop(3, 0x10000, 1) = 0"},
#endif
    {"semtimedop_with_a_limit",
     SYS_semtimedop,
     {3, a1, 1, a2},
     {{a1, sembufs({{0, 0, SEM_UNDO}})}, {a2, timespec_of(1, 500)}},
     -EAGAIN,
     "semtimedop(3, [{sem_num=0, sem_op=0, sem_flg=SEM_UNDO}], 1, {tv_sec=1, tv_nsec=500}) = -1 EAGAIN (Resource "
     "temporarily unavailable)"},
    {"semtimedop_without_a_limit",
     SYS_semtimedop,
     {3, a1, 1, 0},
     {{a1, sembufs({{0, -1, SEM_UNDO}})}},
     0,
     "semtimedop(3, [{sem_num=0, sem_op=-1, sem_flg=SEM_UNDO}], 1, NULL) = 0"},
    {"semctl_setall_as_long_as_the_set",
     SYS_semctl,
     {3, 0, SETALL, a1},
     {{a1, bytes_of(std::vector<unsigned short>{1, 1, 1, 9})}},
     0,
     "semctl(3, 0, SETALL, [1, 1, 1]) = 0",
     3},
    {"semctl_getall_read_at_the_return",
     SYS_semctl,
     {3, 0, GETALL | 0x100, a1},
     {{a1, bytes_of(std::vector<unsigned short>{2, 3, 4})}},
     0,
     "semctl(3, 0, GETALL, [2, 3, 4]) = 0",
     3},
    {"semctl_getall_fails",
     SYS_semctl,
     {3, 0, GETALL, a1},
     {{a1, bytes_of(std::vector<unsigned short>{2, 3, 4})}},
     -EINVAL,
     "semctl(3, 0, GETALL, 0x10000) = -1 EINVAL (Invalid argument)",
     3},
    {"semctl_setval", SYS_semctl, {3, 1, SETVAL, 7}, {}, 0, "semctl(3, 1, SETVAL, 7) = 0"},
    {"semctl_rmid", SYS_semctl, {3, 0, IPC_RMID | 0x100, 0}, {}, 0, "semctl(3, 0, IPC_RMID) = 0"},
    {"semctl_getncnt", SYS_semctl, {3, 0, GETNCNT, 0}, {}, 1, "semctl(3, 0, GETNCNT) = 1"},
    {"semctl_stat", SYS_semctl, {3, 0, IPC_STAT, a1}, {}, 0, "semctl(3, 0, IPC_STAT, 0x10000) = 0"},
};
// The prefix keeps this table's tests apart from the other instantiations of the same fixture,
// giving names such as sem/decoders.read_as_strace_writes_them/semget_creates. A table without
// such a line would never run.
INSTANTIATE_TEST_SUITE_P(sem, decoders, testing::ValuesIn(sem_cases), name_of);

// A bit with no name is expected in hex between the named flags and the octal mode, as in
// IPC_CREAT|0x100000|0644. A successful shmat returns an address, so its result is in hex, while a
// failed one reads as an error like any other call. A zero address is written NULL.
const call_case shm_cases[] = {
    {"shmget_creates", SYS_shmget, {75, 1024, IPC_CREAT | 0777}, {}, 7, "shmget(75, 1024, IPC_CREAT|0777) = 7"},
    {"shmget_huge_pages",
     SYS_shmget,
     {75, 2097152, IPC_CREAT | SHM_HUGETLB | 0600},
     {},
     7,
     "shmget(75, 2097152, IPC_CREAT|SHM_HUGETLB|0600) = 7"},
    {"shmget_unnamed_bit",
     SYS_shmget,
     {75, 16, IPC_CREAT | 0x100000 | 0644},
     {},
     7,
     "shmget(75, 16, IPC_CREAT|0x100000|0644) = 7"},
    {"shmat_anywhere", SYS_shmat, {7, 0, 0}, {}, 0x7f0000001000, "shmat(7, NULL, 0) = 0x7f0000001000"},
    {"shmat_every_flag",
     SYS_shmat,
     {7, a1, SHM_RDONLY | SHM_RND | SHM_REMAP | SHM_EXEC},
     {},
     0x10000,
     "shmat(7, 0x10000, SHM_RDONLY|SHM_RND|SHM_REMAP|SHM_EXEC) = 0x10000"},
    {"shmat_fails", SYS_shmat, {7, 0, 0}, {}, -EINVAL, "shmat(7, NULL, 0) = -1 EINVAL (Invalid argument)"},
    {"shmdt", SYS_shmdt, {0x7f0000001000}, {}, 0, "shmdt(0x7f0000001000) = 0"},
    {"shmctl_rmid", SYS_shmctl, {7, IPC_RMID, 0}, {}, 0, "shmctl(7, IPC_RMID, NULL) = 0"},
    {"shmctl_lock", SYS_shmctl, {7, SHM_LOCK, 0}, {}, 0, "shmctl(7, SHM_LOCK, NULL) = 0"},
    {"shmctl_stat", SYS_shmctl, {7, IPC_STAT | 0x100, a1}, {}, 0, "shmctl(7, IPC_STAT, 0x10000) = 0"},
};
INSTANTIATE_TEST_SUITE_P(shm, decoders, testing::ValuesIn(shm_cases), name_of);

// A received text is cut to the result, not to the buffer's size: msgrcv_noerror_nowait has
// "abcdefgh" in memory and a result of 4, so the text shows "abcd". When the receive fails there
// is no message, and the buffer's address stands instead. A message of no bytes still shows its
// type and "".
const call_case msg_cases[] = {
    {"msgget_opens", SYS_msgget, {75, 0777}, {}, 2, "msgget(75, 0777) = 2"},
    {"msgget_creates", SYS_msgget, {75, IPC_CREAT | 0777}, {}, 2, "msgget(75, IPC_CREAT|0777) = 2"},
    {"msgsnd_waits", SYS_msgsnd, {2, a1, 4, 0}, {{a1, record(1, "1234")}}, 0, "msgsnd(2, {1, \"1234\"}, 4, 0) = 0"},
    {"msgsnd_nowait",
     SYS_msgsnd,
     {2, a1, 4, IPC_NOWAIT},
     {{a1, record(1, "1234")}},
     -EAGAIN,
     "msgsnd(2, {1, \"1234\"}, 4, IPC_NOWAIT) = -1 EAGAIN (Resource temporarily unavailable)"},
    {"msgrcv_noerror_nowait",
     SYS_msgrcv,
     {2, a1, 256, 1, MSG_NOERROR | IPC_NOWAIT},
     {{a1, record(1, "abcdefgh")}},
     4,
     "msgrcv(2, {1, \"abcd\"}, 256, 1, MSG_NOERROR|IPC_NOWAIT) = 4"},
    {"msgrcv_noerror",
     SYS_msgrcv,
     {2, a1, 256, 1, MSG_NOERROR},
     {{a1, record(1, "abcd")}},
     4,
     "msgrcv(2, {1, \"abcd\"}, 256, 1, MSG_NOERROR) = 4"},
    {"msgrcv_empty_queue",
     SYS_msgrcv,
     {2, a1, 256, 1, MSG_NOERROR | IPC_NOWAIT},
     {},
     -ENOMSG,
     "msgrcv(2, 0x10000, 256, 1, MSG_NOERROR|IPC_NOWAIT) = -1 ENOMSG (No message of desired type)"},
    {"msgrcv_except_and_unnamed_bit",
     SYS_msgrcv,
     {2, a1, 8, 2, MSG_EXCEPT | 0x100000},
     {{a1, record(3, "x")}},
     1,
     "msgrcv(2, {3, \"x\"}, 8, 2, MSG_EXCEPT|0x100000) = 1"},
    {"msgrcv_no_flag", SYS_msgrcv, {2, a1, 8, 0, 0}, {{a1, record(1, "")}}, 0, "msgrcv(2, {1, \"\"}, 8, 0, 0) = 0"},
    {"msgctl_rmid", SYS_msgctl, {2, IPC_RMID, 0}, {}, 0, "msgctl(2, IPC_RMID, NULL) = 0"},
};
INSTANTIATE_TEST_SUITE_P(msg, decoders, testing::ValuesIn(msg_cases), name_of);

// The count bounds what a write shows and keeps: 5 bytes of "sem:\nmore" are "sem:\n". Bytes
// outside ASCII are shown in octal, so 0xf0 0xd2 reads \360\322, but are kept raw. A read is cut
// to its result, and readv spends the result part by part: of 3 bytes, 2 fill the first part and 1
// goes to the second, though that one has room for 4. The rows under #ifdef are for calls that
// some architectures do not have.
const call_case file_cases[] = {
    {"write_a_line", SYS_write, {1, a1, 5}, {{a1, "sem:\nmore"}}, 5, "write(1, \"sem:\\n\", 5) = 5", 0, "sem:\n"},
    {"write_koi8_r",
     SYS_write,
     {2, a1, 3},
     {{a1, "\xf0\xd2\n"}},
     3,
     "write(2, \"\\360\\322\\n\", 3) = 3",
     0,
     "\xf0\xd2\n"},
    {"write_unreadable", SYS_write, {1, a1, 5}, {}, -EFAULT, "write(1, \"\", 5) = -1 EFAULT (Bad address)"},
    {"writev_joins_the_parts",
     SYS_writev,
     {1, a1, 2},
     {{a1, iovec_at(a2, 2) + iovec_at(a3, 2)}, {a2, "ab"}, {a3, "c\n"}},
     4,
     "writev(1, [{iov_base=\"ab\", iov_len=2}, {iov_base=\"c\\n\", iov_len=2}], 2) = 4",
     0,
     "abc\n"},
#ifdef SYS_mknod
    {"mknod_a_fifo",
     SYS_mknod,
     {a1, S_IFIFO | 0777, 0},
     {{a1, cstring("fifo")}},
     0,
     "mknod(\"fifo\", S_IFIFO|0777, 0) = 0",
     0,
     "",
     "fifo"},
#endif
    {"mknodat_a_fifo",
     SYS_mknodat,
     {static_cast<unsigned long long>(AT_FDCWD), a1, S_IFIFO | 0777, 0},
     {{a1, cstring("fifo")}},
     -EEXIST,
     "mknodat(AT_FDCWD, \"fifo\", S_IFIFO|0777, 0) = -1 EEXIST (File exists)",
     0,
     "",
     "fifo"},
#ifdef SYS_unlink
    {"unlink_a_named_pipe", SYS_unlink, {a1}, {{a1, cstring("p1")}}, 0, "unlink(\"p1\") = 0", 0, "", "p1"},
#endif
    {"unlinkat_what_is_not_there",
     SYS_unlinkat,
     {static_cast<unsigned long long>(AT_FDCWD), a1, 0},
     {{a1, cstring("fifo")}},
     -ENOENT,
     "unlinkat(AT_FDCWD, \"fifo\", 0) = -1 ENOENT (No such file or directory)",
     0,
     "",
     "fifo"},
#ifdef SYS_open
    {"open_for_writing",
     SYS_open,
     {a1, O_WRONLY},
     {{a1, cstring("fifo")}},
     3,
     "open(\"fifo\", O_WRONLY) = 3",
     0,
     "",
     "fifo"},
    {"open_sync_and_unnamed_bit",
     SYS_open,
     {a1, O_RDWR | O_SYNC | 0x40000000},
     {{a1, cstring("f")}},
     3,
     "open(\"f\", O_RDWR|O_SYNC|0x40000000) = 3",
     0,
     "",
     "f"},
#endif
#ifdef SYS_creat
    {"creat", SYS_creat, {a1, 0666}, {{a1, cstring("t")}}, 4, "creat(\"t\", 0666) = 4", 0, "", "t"},
#endif
    {"openat_creates",
     SYS_openat,
     {static_cast<unsigned long long>(AT_FDCWD), a1, O_WRONLY | O_CREAT | O_TRUNC, 0666},
     {{a1, cstring("t")}},
     4,
     "openat(AT_FDCWD, \"t\", O_WRONLY|O_CREAT|O_TRUNC, 0666) = 4",
     0,
     "",
     "t"},
    {"openat_the_loaders",
     SYS_openat,
     {static_cast<unsigned long long>(AT_FDCWD), a1, O_RDONLY | O_CLOEXEC},
     {{a1, cstring("/lib/libc.so.6")}},
     -ENOENT,
     "openat(AT_FDCWD, \"/lib/libc.so.6\", O_RDONLY|O_CLOEXEC) = -1 ENOENT (No such file or directory)",
     0,
     "",
     "/lib/libc.so.6"},
    {"openat_a_temporary_file",
     SYS_openat,
     {5, a1, O_RDWR | O_TMPFILE, 0600},
     {{a1, cstring(".")}},
     6,
     "openat(5, \".\", O_RDWR|O_TMPFILE) = 6",
     0,
     "",
     "."},
#ifdef SYS_pipe
    {"pipe_made", SYS_pipe, {a1}, {{a1, bytes_of(std::array<int, 2>{3, 4})}}, 0, "pipe([3, 4]) = 0"},
#endif
    {"pipe2_close_on_exec",
     SYS_pipe2,
     {a1, O_CLOEXEC | O_NONBLOCK},
     {{a1, bytes_of(std::array<int, 2>{5, 6})}},
     0,
     "pipe2([5, 6], O_CLOEXEC|O_NONBLOCK) = 0"},
    {"pipe2_fails_without_its_descriptors",
     SYS_pipe2,
     {a1, 0},
     {{a1, bytes_of(std::array<int, 2>{-1, -1})}},
     -EMFILE,
     "pipe2(0x10000, 0) = -1 EMFILE (Too many open files)"},
    {"read_what_it_got", SYS_read, {3, a1, 16}, {{a1, "pingXXXX"}}, 4, "read(3, \"ping\", 16) = 4"},
    {"read_nothing_at_the_end", SYS_read, {3, a1, 16}, {{a1, "XXXX"}}, 0, "read(3, \"\", 16) = 0"},
    {"read_interrupted",
     SYS_read,
     {3, a1, 16},
     {},
     -EINTR,
     "read(3, 0x10000, 16) = -1 EINTR (Interrupted system call)"},
    {"readv_fills_the_parts_in_turn",
     SYS_readv,
     {3, a1, 2},
     {{a1, iovec_at(a2, 2) + iovec_at(a3, 4)}, {a2, "abXX"}, {a3, "cXXX"}},
     3,
     "readv(3, [{iov_base=\"ab\", iov_len=2}, {iov_base=\"c\", iov_len=4}], 2) = 3"},
};
INSTANTIATE_TEST_SUITE_P(file, decoders, testing::ValuesIn(file_cases), name_of);

// mq_open's mode and attributes are expected only with O_CREAT. A send is bounded by its length
// argument and a receive by its result, so both show "hello" out of "helloXX". An interrupted
// receive shows addresses for the buffer and the priority, even though the priority is readable in
// its memory.
const call_case mq_cases[] = {
    {"mq_open_creates",
     SYS_mq_open,
     {a1, O_RDWR | O_CREAT, 0600, 0},
     {{a1, cstring("q")}},
     3,
     "mq_open(\"q\", O_RDWR|O_CREAT, 0600, NULL) = 3",
     0,
     "",
     "q"},
    {"mq_open_missing",
     SYS_mq_open,
     {a1, O_RDONLY},
     {{a1, cstring("q")}},
     -ENOENT,
     "mq_open(\"q\", O_RDONLY) = -1 ENOENT (No such file or directory)",
     0,
     "",
     "q"},
    {"mq_unlink", SYS_mq_unlink, {a1}, {{a1, cstring("q")}}, 0, "mq_unlink(\"q\") = 0", 0, "", "q"},
    {"mq_timedsend_without_a_timeout",
     SYS_mq_timedsend,
     {3, a1, 5, 1, 0},
     {{a1, "helloXX"}},
     0,
     "mq_timedsend(3, \"hello\", 5, 1, NULL) = 0"},
    {"mq_timedsend_times_out",
     SYS_mq_timedsend,
     {3, a1, 2, 0, a2},
     {{a1, "hi"}, {a2, timespec_of(7, 0)}},
     -ETIMEDOUT,
     "mq_timedsend(3, \"hi\", 2, 0, {tv_sec=7, tv_nsec=0}) = -1 ETIMEDOUT (Connection timed out)"},
    {"mq_timedreceive_a_message",
     SYS_mq_timedreceive,
     {3, a1, 8192, a2, 0},
     {{a1, "helloXX"}, {a2, bytes_of(2U)}},
     5,
     "mq_timedreceive(3, \"hello\", 8192, [2], NULL) = 5"},
    {"mq_timedreceive_interrupted",
     SYS_mq_timedreceive,
     {3, a1, 8192, a2, 0},
     {{a2, bytes_of(2U)}},
     -EINTR,
     "mq_timedreceive(3, 0x10000, 8192, 0x20000, NULL) = -1 EINTR (Interrupted system call)"},
};
INSTANTIATE_TEST_SUITE_P(mq, decoders, testing::ValuesIn(mq_cases), name_of);

// A wait status holds the exit code in its second byte, so 3 << 8 is an exit with 3, and a bare
// signal number is a death by that signal. With a result of 0 no child was reported, and the
// status stays an address. In execve_with_arguments the three strings share one region:
// "repeat1.out" and its zero take 12 bytes, so 0x100 - 12 fillers put "3" at a3 + 0x100, and 0x100
// - 2 more put "one two" at a3 + 0x200.
const call_case process_cases[] = {
    {"wait4_exited",
     SYS_wait4,
     {static_cast<unsigned long long>(-1), a1, 0, 0},
     {{a1, bytes_of(3 << 8)}},
     1234,
     "wait4(-1, [{WIFEXITED(s) && WEXITSTATUS(s) == 3}], 0, NULL) = 1234"},
    {"wait4_killed",
     SYS_wait4,
     {1234, a1, __WALL, 0},
     {{a1, bytes_of(SIGKILL)}},
     1234,
     "wait4(1234, [{WIFSIGNALED(s) && WTERMSIG(s) == SIGKILL}], __WALL, NULL) = 1234"},
    {"wait4_nothing_yet",
     SYS_wait4,
     {static_cast<unsigned long long>(-1), a1, WNOHANG | WUNTRACED, a2},
     {{a1, bytes_of(0)}},
     0,
     "wait4(-1, 0x10000, WNOHANG|WUNTRACED, 0x20000) = 0"},
    {"wait4_interrupted",
     SYS_wait4,
     {static_cast<unsigned long long>(-1), 0, 0, 0},
     {},
     -512,
     "wait4(-1, NULL, 0, NULL) = ? ERESTARTSYS (To be restarted if SA_RESTART is set)"},
    {"waitid", SYS_waitid, {1, 55, a1, WEXITED, 0}, {}, 0, "waitid(1, 55) = 0"},
    {"nanosleep", SYS_nanosleep, {a1, 0}, {{a1, timespec_of(1, 0)}}, 0, "nanosleep({tv_sec=1, tv_nsec=0}, NULL) = 0"},
    {"clock_nanosleep_relative",
     SYS_clock_nanosleep,
     {CLOCK_REALTIME, 0, a1, a2},
     {{a1, timespec_of(5, 0)}},
     0,
     "clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=5, tv_nsec=0}, 0x20000) = 0"},
    {"clock_nanosleep_absolute",
     SYS_clock_nanosleep,
     {CLOCK_MONOTONIC, TIMER_ABSTIME, a1, 0},
     {},
     0,
     "clock_nanosleep(1, TIMER_ABSTIME, 0x10000, NULL) = 0"},
    {"setpriority_lowest", SYS_setpriority, {PRIO_PROCESS, 0, 19}, {}, 0, "setpriority(PRIO_PROCESS, 0, 19) = 0"},
    {"execve_with_arguments",
     SYS_execve,
     {a1, a2, a4},
     {{a1, cstring("./repeat1.out")},
      {a2, bytes_of(std::vector<unsigned long long>{a3, a3 + 0x100, a3 + 0x200, 0})},
      {a3, cstring("repeat1.out") + std::string(0x100 - 12, 'x') + cstring("3") + std::string(0x100 - 2, 'x') +
               cstring("one two")}},
     0,
     "execve(\"./repeat1.out\", [\"repeat1.out\", \"3\", \"one two\"], 0x40000) = 0",
     0,
     "",
     "./repeat1.out",
     {"repeat1.out", "3", "one two"}},
    {"execveat_fails",
     SYS_execveat,
     {static_cast<unsigned long long>(AT_FDCWD), a1, a2, 0, 0},
     {{a1, cstring("server.out")}, {a2, bytes_of(std::vector<unsigned long long>{a1, 0})}},
     -ENOENT,
     "execveat(AT_FDCWD, \"server.out\", [\"server.out\"], NULL) = -1 ENOENT (No such file or directory)",
     0,
     "",
     "server.out",
     {"server.out"}},
};
INSTANTIATE_TEST_SUITE_P(process, decoders, testing::ValuesIn(process_cases), name_of);

// Signal 0 sends nothing and is written as a plain 0. The result -514 is a restart code internal
// to the kernel, not an errno a program would see, so the text has "?" in place of -1; -4 is the
// ordinary EINTR.
const call_case signal_cases[] = {
    {"kill_a_process", SYS_kill, {1234, SIGHUP}, {}, 0, "kill(1234, SIGHUP) = 0"},
    {"kill_the_group", SYS_kill, {0, SIGINT}, {}, 0, "kill(0, SIGINT) = 0"},
    {"kill_probes", SYS_kill, {1234, 0}, {}, -ESRCH, "kill(1234, 0) = -1 ESRCH (No such process)"},
    {"tkill", SYS_tkill, {1234, SIGTERM}, {}, 0, "tkill(1234, SIGTERM) = 0"},
    {"tgkill", SYS_tgkill, {1234, 1235, SIGUSR1}, {}, 0, "tgkill(1234, 1235, SIGUSR1) = 0"},
#ifdef SYS_pause
    {"pause_interrupted", SYS_pause, {}, {}, -514, "pause() = ? ERESTARTNOHAND (To be restarted if no handler)"},
#endif
    {"rt_sigsuspend",
     SYS_rt_sigsuspend,
     {a1, 8},
     {},
     -4,
     "rt_sigsuspend(0x10000, 8) = -1 EINTR (Interrupted system call)"},
};
INSTANTIATE_TEST_SUITE_P(signal, decoders, testing::ValuesIn(signal_cases), name_of);

// A call the table lacks has no decoder to try.
TEST(decoders, every_traced_call_has_a_case) {
  // Gathers the numbers of all the rows, then looks up each call of the tracer's table among them.
  // A call added to that table without a row here fails by its name. The reverse is not checked.
  std::vector<long> tried;
  // The parameter is generic because the tables are arrays of different lengths, and a reference
  // keeps the length that the loop needs.
  auto add = [&](const auto &cases) {
    for (const call_case &c : cases)
      tried.push_back(c.nr);
  };
  // A new table of cases has to be added here as well as instantiated, or its calls count as
  // untried.
  add(sem_cases);
  add(shm_cases);
  add(msg_cases);
  add(mq_cases);
  add(file_cases);
  add(process_cases);
  add(signal_cases);
  for (const tracer::call_row &r : tracer::call_rows())
    EXPECT_NE(std::find(tried.begin(), tried.end(), r.info.nr), tried.end()) << r.info.name << " has no case";
}

// A call outside the table is let through by the filter and named by its
// number.
TEST(decoders, an_untraced_call_by_its_number) {
  // The lookups tell a miss in two ways: by a null pointer when asked by number, by -1 when asked
  // by name.
  EXPECT_EQ(tracer::info_of(SYS_getpid), nullptr);
  EXPECT_EQ(tracer::number_of("getpid"), -1);
  EXPECT_EQ(tracer::number_of("msgrcv"), SYS_msgrcv);
  // An ASSERT, not an EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(tracer::info_of(SYS_msgrcv), nullptr);
  EXPECT_STREQ(tracer::info_of(SYS_msgrcv)->name, "msgrcv");
  tracer::tracee t;
  t.nr = SYS_getpid;
  // An empty case gives a memory in which every read returns "" and every semaphore set has size
  // 0.
  tracer::memory m = memory_of(call_case{});
  tracer::decode_entry(m, t);
  // The parentheses stay empty: with no table row, nothing says how many arguments there are or
  // how to read them.
  EXPECT_EQ(tracer::decode_call(m, t, 42), "syscall_" + std::to_string(SYS_getpid) + "() = 42");
}

// One row for command_of: a call with its arguments, and the command's name expected from them.
struct command_case {
  const char *name;
  long nr;
  std::array<unsigned long long, 6> args;
  std::string command;
};

// GoogleTest finds this by the argument's type; without it a failure would dump the struct's
// bytes.
void PrintTo(const command_case &c, std::ostream *os) { *os << c.name; }

// A fixture of its own, because its parameter is a different type from that of decoders.
struct commands : testing::TestWithParam<command_case> {};

// What the object watcher keys on: the command, without the C library's
// IPC_64; "" for a call that is no control call.
TEST_P(commands, of_a_control_call) {
  // Only the number and the arguments are set, with no memory and no decode_entry before, so
  // command_of has to work from those two alone.
  const command_case &c = GetParam();
  tracer::tracee t;
  t.nr = c.nr;
  std::copy(c.args.begin(), c.args.end(), t.args);
  EXPECT_EQ(tracer::command_of(t), c.command) << c.name;
}

// The command is the third argument of semctl but the second of shmctl and msgctl. A command
// without a name comes back in decimal, "99". The semget row has IPC_RMID where semctl would have
// its command and still expects "", so the call's number must decide, not the argument's value.
INSTANTIATE_TEST_SUITE_P(tracer, commands,
                         testing::Values(command_case{"semctl_setall", SYS_semctl, {3, 0, SETALL | 0x100}, "SETALL"},
                                         command_case{"semctl_rmid", SYS_semctl, {3, 0, IPC_RMID}, "IPC_RMID"},
                                         command_case{"shmctl_rmid", SYS_shmctl, {7, IPC_RMID | 0x100}, "IPC_RMID"},
                                         command_case{"msgctl_stat", SYS_msgctl, {2, IPC_STAT}, "IPC_STAT"},
                                         command_case{"semctl_getpid", SYS_semctl, {3, 0, GETPID}, "GETPID"},
                                         command_case{"shmctl_lock", SYS_shmctl, {7, SHM_LOCK}, "SHM_LOCK"},
                                         command_case{"msgctl_msg_stat", SYS_msgctl, {2, MSG_STAT}, "MSG_STAT"},
                                         command_case{"semctl_unnamed", SYS_semctl, {3, 0, 99}, "99"},
                                         command_case{"semget_is_none", SYS_semget, {75, 3, IPC_RMID}, ""},
                                         command_case{"getpid_is_none", SYS_getpid, {}, ""}),
                         [](const testing::TestParamInfo<command_case> &p) { return std::string(p.param.name); });

} // namespace

namespace {

// Each call a child makes under the filter alone, and how it ended: with no
// tracer, a call the filter traces fails with ENOSYS, and a call it lets
// through runs.
struct filtered_call {
  const char *name;
  long nr;
  std::array<unsigned long long, 3> args; // a descriptor of 100 is the pipe's
  // The expected outcome: true for 'T', false for 'R'.
  bool traced;
};

// Each call's outcome under `f`, in a child that installs it: 'T' failed
// with ENOSYS (traced), 'R' ran; told in memory shared with the child, as
// the filter may trace its writes. The bytes the writes to the pipe put
// there come first.
std::string outcomes(std::vector<sock_filter> f, const std::vector<filtered_call> &calls) {
  // Made before the fork so that both processes hold it: the child's writes go in, the parent
  // reads them out.
  int p[2];
  if (pipe(p) != 0)
    return "no pipe";
  // cppcheck-suppress invalidFunctionArg ; MAP_ANONYMOUS asks for no file: the descriptor is -1
  void *shared = mmap(nullptr, calls.size(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure with MAP_FAILED, which is not a null pointer. The mapping is MAP_SHARED
  // because with a private one the child's letters would stay in its own copy.
  if (shared == MAP_FAILED)
    return "no shared memory";
  auto *seen = static_cast<char *>(shared);
  pid_t pid = fork();
  if (pid < 0)
    return "no fork";
  if (pid == 0) {
    // Gives the pipe's write end the fixed number that the rows use, and does so before the filter
    // is in place, so the filter has no say in it.
    dup2(p[1], 100);
    // The filter's length field is an unsigned short. The program points into f, which lives until
    // the function ends.
    struct sock_fprog prog = {static_cast<unsigned short>(f.size()), f.data()};
    // The kernel takes a filter from an unprivileged process only after no_new_privs is set, so
    // the prctl comes first. Exit code 1 tells the parent that one of the two steps failed.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)
      _exit(1);
    // errno counts only when the call returned -1, since a success leaves an old value in it. Any
    // other failure is still 'R': a read of descriptor 101 ends with EBADF, which shows that the
    // filter let it through to the kernel.
    for (size_t i = 0; i < calls.size(); i++)
      seen[i] = syscall(calls[i].nr, calls[i].args[0], calls[i].args[1], calls[i].args[2]) == -1 && errno == ENOSYS
                    ? 'T'
                    : 'R';
    // _exit skips the exit handlers and the stdio buffers inherited from the parent, which exit
    // would run and flush a second time.
    _exit(0);
  }
  // The parent must drop its own write end before reading, or the loop below would never see the
  // end of the pipe.
  close(p[1]);
  int ws = 0;
  std::string got;
  char buf[64];
  ssize_t n;
  // Reads until the child's copies of the write end are closed, which happens when it exits.
  // Draining before waitpid also means a full pipe cannot leave the two waiting for each other.
  while ((n = read(p[0], buf, sizeof buf)) > 0)
    got.append(buf, static_cast<size_t>(n));
  close(p[0]);
  // Waits for the child's end before the letters are read, so they are final. A child killed by a
  // signal counts as a failure too.
  bool installed = waitpid(pid, &ws, 0) == pid && WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
  // One letter per call follows the pipe's bytes. The copy must be made before munmap.
  got.append(seen, calls.size());
  munmap(shared, calls.size());
  return installed ? got : "the child could not install the filter";
}

// The byte that the rows write; expect_outcomes looks for this same 'x' at the head of the
// outcome.
char byte = 'x';
// A global keeps its address across fork, so the numbers taken below are valid in the child as
// well.
struct iovec one = {&byte, 1};
// System call arguments in the rows are plain integers, so the addresses are converted once here.
// Both constants must stay above common_calls, whose initialiser uses them.
const auto b = reinterpret_cast<unsigned long long>(&byte);
const auto v = reinterpret_cast<unsigned long long>(&one);

// A descriptor of 100 is the pipe's; 101 is no descriptor (a read of it
// that runs fails at once, with EBADF).
const std::vector<filtered_call> common_calls = {
    {"write_to_stdout", SYS_write, {1, b, 0}, true},
    {"write_to_stderr", SYS_write, {2, b, 0}, true},
    {"write_to_stdout_high_word_set", SYS_write, {(1ULL << 32) | 1, b, 0}, true},
    {"writev_to_stdout", SYS_writev, {1, v, 0}, true},
    {"kill", SYS_kill, {0, 0}, true},
    {"msgget", SYS_msgget, {75, 0}, true},
    {"getppid", SYS_getppid, {}, false},
    {"dup", SYS_dup, {100}, false},
};

// The calls, and how each ended, against what the filter was to do.
void expect_outcomes(const std::vector<sock_filter> &f, std::vector<filtered_call> calls, size_t pipe_bytes) {
  // Stops here if there is no filter to install. An ASSERT returns from this function only, not
  // from the test that called it.
  ASSERT_FALSE(f.empty()) << "libseccomp made no filter";
  // The common rows go in front, for both filters. They put nothing in the pipe, as their writes
  // have length 0 and go to the terminal, so pipe_bytes counts the writes of the caller's own
  // rows. Their kill sends signal 0, which would harm nothing if it ran.
  calls.insert(calls.begin(), common_calls.begin(), common_calls.end());
  std::string got = outcomes(f, calls);
  // Checks that the writes let through really reached the pipe. If one is missing, a 'T' or 'R'
  // stands in its place and the comparison fails. Passing it also means got has at least
  // pipe_bytes characters, so the substr after it cannot throw.
  ASSERT_EQ(got.substr(0, pipe_bytes), std::string(pipe_bytes, 'x')) << "the writes to another descriptor: " << got;
  got = got.substr(pipe_bytes);
  // Keeps got[i] in range below, and prints the whole text when outcomes returned a message
  // instead of letters.
  ASSERT_EQ(got.size(), calls.size()) << got;
  for (size_t i = 0; i < calls.size(); i++)
    EXPECT_EQ(got[i] == 'T', calls[i].traced) << calls[i].name << (calls[i].traced ? " ran" : " was traced");
}

// The two writes to descriptor 100 are let through and put one 'x' each in the pipe, hence the 2.
// unlinkat gets a null path, so it runs and fails without removing anything.
TEST(filter, traces_the_table_and_the_terminals_writes_only) {
  expect_outcomes(tracer::build_filter(),
                  {{"write_to_another_descriptor", SYS_write, {100, b, 1}, false},
                   {"writev_to_another_descriptor", SYS_writev, {100, v, 1}, false},
                   {"read", SYS_read, {101, b, 1}, false},
                   {"readv", SYS_readv, {101, v, 1}, false},
                   {"pipe2", SYS_pipe2, {0, 0}, true},
                   {"unlinkat", SYS_unlinkat, {static_cast<unsigned long long>(AT_FDCWD), 0, 0}, false},
                   {"mq_unlink", SYS_mq_unlink, {0}, true}},
                  2);
}

// A person's own programs: their pipes' reads and writes stop too, and the
// unlinks that may remove a named pipe.
TEST(filter, for_every_descriptor_traces_each_read_and_write) {
  // The same calls as above with the flag set. The writes to descriptor 100 are now stopped before
  // they run, so the pipe stays empty and the expected count is 0.
  expect_outcomes(tracer::build_filter(true),
                  {{"write_to_another_descriptor", SYS_write, {100, b, 1}, true},
                   {"writev_to_another_descriptor", SYS_writev, {100, v, 1}, true},
                   {"read", SYS_read, {101, b, 1}, true},
                   {"readv", SYS_readv, {101, v, 1}, true},
                   {"pipe2", SYS_pipe2, {0, 0}, true},
                   {"unlinkat", SYS_unlinkat, {static_cast<unsigned long long>(AT_FDCWD), 0, 0}, true},
                   {"mq_unlink", SYS_mq_unlink, {0}, true}},
                  0);
}

} // namespace
