// The call decoders, a family at a time. See tracer_decode.h.

#include "tracer_decode.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <initializer_list>

#include "sandbox/sysv.h"
#include "tracer_words.h"

namespace tracer {

namespace {

// Plain values.

std::string hex(unsigned long long x) {
  // The longest result is "0x" and 16 digits, so 32 bytes are ample. The # form writes 255 as
  // "0xff" but zero as a bare "0".
  char buf[32];
  (void)snprintf(buf, sizeof buf, "%#llx", x);
  return buf;
}

// Signed decimal. An argument arrives as 64 raw bits, so callers narrow one that C declares as an
// int first: 0xffffffff passed straight in reads 4294967295, but through an int it reads -1.
std::string number(long long x) { return std::to_string(x); }

std::string pointer(unsigned long long p) { return p ? hex(p) : "NULL"; }

// A mode's permission bits in octal, as strace writes them.
std::string octal(unsigned long long mode) {
  // The mask drops the file type and keeps the nine permission bits with setuid, setgid and
  // sticky: 0100644 reads "0644". The leading zero is written literally, so a mode of 0 reads
  // "00".
  char buf[32];
  (void)snprintf(buf, sizeof buf, "0%llo", mode & 07777);
  return buf;
}

// A value and its name. flags() takes bits as a mask to find within a value, constant() as a whole
// value to equal, so a zero entry is useful only to the latter.
struct flag {
  unsigned long long bits;
  const char *name;
};

// A set of flags as strace writes it: each one named, in the order given
// (a flag of several bits only when all of them are set), then the bits no
// name covers in hex: "MSG_NOERROR|IPC_NOWAIT", "IPC_NOWAIT|0x40000"; "0"
// for none.
std::string flags(unsigned long long value, std::initializer_list<flag> names) {
  // Each name that matches takes its bits out of value, so a name of several bits must come before
  // any name for a part of them. Listed the other way round, the part would be taken first and the
  // whole could no longer match.
  std::string s;
  // An entry whose constant is 0 is skipped, since (value & 0) == 0 would hold for every value.
  for (const flag &f : names)
    if (f.bits && (value & f.bits) == f.bits) {
      s += std::string(s.empty() ? "" : "|") + f.name;
      value &= ~f.bits;
    }
  if (value)
    s += (s.empty() ? "" : "|") + hex(value);
  // get_flags and open_flags compare against this exact "0" to learn that nothing was set, so it
  // must not change alone.
  return s.empty() ? "0" : s;
}

// The constant of `value` among `names`, or the number.
std::string constant(long long value, std::initializer_list<flag> names) {
  // The first entry that equals the value wins. The fallback is exactly number(value), which
  // command_among relies on to recognise a miss.
  for (const flag &f : names)
    if (static_cast<long long>(f.bits) == value)
      return f.name;
  return number(value);
}

std::string dir_fd(unsigned long long fd) {
  // The kernel takes the descriptor as an int, and AT_FDCWD is negative (-100). Narrowing makes
  // 0xffffff9c and its sign-extended 64-bit form both match.
  return static_cast<int>(fd) == AT_FDCWD ? "AT_FDCWD" : number(static_cast<int>(fd));
}

// A null pointer reads "NULL". A record that can't be read whole falls back to its address, so a
// partial time is never shown.
std::string timespec_at(const memory &m, unsigned long long addr) {
  if (!addr)
    return "NULL";
  std::string b = m.bytes(addr, sizeof(struct timespec));
  if (b.size() != sizeof(struct timespec))
    return hex(addr);
  struct timespec ts;
  // Copied out rather than cast in place, because the string's buffer promises no alignment for
  // the struct. The other decoders copy their records for the same reason. The layout is the
  // tracer's own, so the tracee must share it.
  memcpy(&ts, b.data(), sizeof ts);
  return "{tv_sec=" + number(ts.tv_sec) + ", tv_nsec=" + number(ts.tv_nsec) + "}";
}

// What all three System V families share.

// The flags of a get call, the permission bits last: "IPC_CREAT|0777".
// Each family has its own: shmget's SHM_HUGETLB is IPC_NOWAIT's bit.
std::string get_flags(unsigned long long value, std::initializer_list<flag> names) {
  // The low nine bits are held back from flags(), which would otherwise write them as a hex
  // remainder. 01600 splits into IPC_CREAT (01000) and 0600, giving "IPC_CREAT|0600". A plain 0666
  // leaves "0" for the flags, which is dropped, giving "0666".
  std::string s = flags(value & ~0777ULL, names);
  return (s == "0" ? "" : s + "|") + octal(value & 0777);
}

std::string sem_msg_get_flags(unsigned long long value) {
  return get_flags(value, {{IPC_CREAT, "IPC_CREAT"}, {IPC_EXCL, "IPC_EXCL"}, {IPC_NOWAIT, "IPC_NOWAIT"}});
}

std::string key(unsigned long long k) {
  // A key is a signed 32-bit number, so 0xffffffff reads -1. IPC_PRIVATE is the key 0.
  return static_cast<key_t>(k) == IPC_PRIVATE ? "IPC_PRIVATE" : number(static_cast<key_t>(k));
}

int command_number(unsigned long long cmd) {
  // The C library may add IPC_64 (0x100) to ask for the 64-bit records.
  return static_cast<int>(cmd & 0xff);
}

// A control call's command: one of those all three calls take, or one of
// the call's own (the same numbers mean other commands in each: 11 is
// GETPID, SHM_LOCK, MSG_STAT).
std::string command_among(unsigned long long cmd, std::initializer_list<flag> own) {
  // The shared names are tried first. constant() hands back the plain number when nothing matches,
  // so a result equal to number(c) means a miss and sends the search on to the call's own names:
  // 16 gives "16" at first, then "SETVAL". A number neither list has stays a number.
  int c = command_number(cmd);
  std::string shared =
      constant(c, {{IPC_RMID, "IPC_RMID"}, {IPC_SET, "IPC_SET"}, {IPC_STAT, "IPC_STAT"}, {IPC_INFO, "IPC_INFO"}});
  return shared != number(c) ? shared : constant(c, own);
}

// Used both for the argument text and as the command function of semctl's row, so the two name a
// command alike.
std::string sem_command(unsigned long long cmd) {
  return command_among(cmd, {{GETPID, "GETPID"},
                             {GETVAL, "GETVAL"},
                             {GETALL, "GETALL"},
                             {GETNCNT, "GETNCNT"},
                             {GETZCNT, "GETZCNT"},
                             {SETVAL, "SETVAL"},
                             {SETALL, "SETALL"},
                             {SEM_STAT, "SEM_STAT"},
                             {SEM_INFO, "SEM_INFO"},
                             {SEM_STAT_ANY, "SEM_STAT_ANY"}});
}

std::string shm_command(unsigned long long cmd) {
  return command_among(cmd, {{SHM_LOCK, "SHM_LOCK"},
                             {SHM_UNLOCK, "SHM_UNLOCK"},
                             {SHM_STAT, "SHM_STAT"},
                             {SHM_INFO, "SHM_INFO"},
                             {SHM_STAT_ANY, "SHM_STAT_ANY"}});
}

std::string msg_command(unsigned long long cmd) {
  return command_among(cmd, {{MSG_STAT, "MSG_STAT"}, {MSG_INFO, "MSG_INFO"}, {MSG_STAT_ANY, "MSG_STAT_ANY"}});
}

// For arguments that C declares as int, object ids and file descriptors alike: a -1 passed on from
// a failed call shows as -1 whether or not the register's upper half is set.
std::string id(unsigned long long a) { return number(static_cast<int>(a)); }

// sem.

void semget_entry(const memory &, tracee &t) {
  t.detail = key(t.args[0]) + ", " + number(static_cast<long long>(t.args[1])) + ", " + sem_msg_get_flags(t.args[2]);
}

// semop's operations, as the array strace shows.
std::string operations(const memory &m, unsigned long long addr, unsigned long long n) {
  // This limit has to come before the multiplication below: n is whatever the program passed, and
  // a huge one would overflow the size or ask for a vast read.
  if (n > 64)
    return hex(addr);
  // All or nothing: a short read shows the address instead of some of the operations. With n of 0
  // both sizes are 0 and the text is "[]".
  std::string b = m.bytes(addr, n * sizeof(struct sembuf));
  if (b.size() != n * sizeof(struct sembuf))
    return hex(addr);
  std::string s = "[";
  for (size_t i = 0; i < n; i++) {
    struct sembuf op;
    memcpy(&op, b.data() + i * sizeof op, sizeof op);
    // sem_flg is a signed short. Without the cast to unsigned short a negative one would be
    // sign-extended to 64 bits and leave a long run of stray high bits for flags() to write in
    // hex.
    s += std::string(i ? ", " : "") + "{sem_num=" + number(op.sem_num) + ", sem_op=" + number(op.sem_op) +
         ", sem_flg=" +
         flags(static_cast<unsigned short>(op.sem_flg), {{SEM_UNDO, "SEM_UNDO"}, {IPC_NOWAIT, "IPC_NOWAIT"}}) + "}";
  }
  return s + "]";
}

void semop_entry(const memory &m, tracee &t) {
  t.detail =
      id(t.args[0]) + ", " + operations(m, t.args[1], t.args[2]) + ", " + number(static_cast<long long>(t.args[2]));
}

void semtimedop_entry(const memory &m, tracee &t) {
  // semop_entry assigns t.detail rather than appending, so it must run before the timeout is
  // added.
  semop_entry(m, t);
  t.detail += ", " + timespec_at(m, t.args[3]);
}

// A set's values (GETALL, SETALL): as many unsigned shorts as it has
// semaphores.
std::string values(const memory &m, unsigned long long addr, int set) {
  // semctl passes no length, so the set's own size decides how much to read: a set of 3 semaphores
  // means 6 bytes.
  size_t n = m.semaphores(set);
  std::string b = m.bytes(addr, n * sizeof(unsigned short));
  // n is 0 when there is no such set. Without that test an empty read would match the expected
  // size and show "[]" rather than the address.
  if (n == 0 || b.size() != n * sizeof(unsigned short))
    return hex(addr);
  std::string s = "[";
  for (size_t i = 0; i < n; i++) {
    unsigned short v;
    memcpy(&v, b.data() + i * sizeof v, sizeof v);
    s += std::string(i ? ", " : "") + number(v);
  }
  return s + "]";
}

void semctl_entry(const memory &m, tracee &t) {
  const unsigned long long *a = t.args;
  // The bare number serves the comparisons below, while sem_command gets the raw argument and
  // masks it itself.
  int cmd = command_number(a[2]);
  t.detail = id(a[0]) + ", " + number(static_cast<int>(a[1])) + ", " + sem_command(a[2]);
  // What the fourth argument means depends on the command. SETALL points at values the program has
  // already filled in, so they can be read now. SETVAL carries a plain int, narrowed because only
  // the low half of the register is meaningful. GETALL's part is left to semctl_return, the other
  // commands excluded below take no fourth argument, and the rest, such as IPC_STAT, show an
  // address.
  if (cmd == SETALL)
    t.detail += ", " + values(m, a[3], static_cast<int>(a[0]));
  else if (cmd == SETVAL)
    t.detail += ", " + number(static_cast<int>(a[3]));
  else if (cmd != IPC_RMID && cmd != GETALL && cmd != GETVAL && cmd != GETPID && cmd != GETNCNT && cmd != GETZCNT)
    t.detail += ", " + pointer(a[3]);
}

// GETALL's values are there only once the call has filled them in.
std::string semctl_return(const memory &m, const tracee &t, long result) {
  // For every command but GETALL the entry text is already complete. GETALL succeeds with 0, and
  // then its array is read; after a failure nothing was filled in, so the address stands instead.
  const unsigned long long *a = t.args;
  if (command_number(a[2]) != GETALL)
    return t.detail;
  return t.detail + ", " + (result == 0 ? values(m, a[3], static_cast<int>(a[0])) : pointer(a[3]));
}

// shm.

void shmget_entry(const memory &, tracee &t) {
  t.detail = key(t.args[0]) + ", " + number(static_cast<long long>(t.args[1])) + ", " +
             get_flags(t.args[2], {{IPC_CREAT, "IPC_CREAT"},
                                   {IPC_EXCL, "IPC_EXCL"},
                                   {SHM_HUGETLB, "SHM_HUGETLB"},
                                   {SHM_NORESERVE, "SHM_NORESERVE"}});
}

// Only the arguments are written here. The address shmat returns is shown in hex by decode_call,
// because this call's row sets `address`.
void shmat_entry(const memory &, tracee &t) {
  t.detail =
      id(t.args[0]) + ", " + pointer(t.args[1]) + ", " +
      flags(t.args[2],
            {{SHM_RDONLY, "SHM_RDONLY"}, {SHM_RND, "SHM_RND"}, {SHM_REMAP, "SHM_REMAP"}, {SHM_EXEC, "SHM_EXEC"}});
}

void shmdt_entry(const memory &, tracee &t) { t.detail = pointer(t.args[0]); }

void shmctl_entry(const memory &, tracee &t) {
  t.detail = id(t.args[0]) + ", " + shm_command(t.args[1]) + ", " + pointer(t.args[2]);
}

// msg.

void msgget_entry(const memory &, tracee &t) { t.detail = key(t.args[0]) + ", " + sem_msg_get_flags(t.args[1]); }

// A message record: its type and its first n bytes.
std::string message(const memory &m, unsigned long long addr, size_t n) {
  // The record starts with a long holding the type, which the size given to msgsnd or returned by
  // msgrcv does not count. A 5-byte text therefore needs 13 bytes where a long is 8.
  std::string b = m.bytes(addr, sizeof(long) + n);
  // Only the type is required: a text cut short by unreadable memory is shown as far as it goes.
  // This check also keeps substr below from throwing, since its start must not lie past the end of
  // b.
  if (b.size() < sizeof(long))
    return hex(addr);
  long type;
  memcpy(&type, b.data(), sizeof type);
  return "{" + number(type) + ", " + quoted(b.substr(sizeof(long), n), 32) + "}";
}

std::string msg_flags(unsigned long long value) {
  return flags(
      value,
      {{MSG_NOERROR, "MSG_NOERROR"}, {IPC_NOWAIT, "IPC_NOWAIT"}, {MSG_EXCEPT, "MSG_EXCEPT"}, {MSG_COPY, "MSG_COPY"}});
}

void msgsnd_entry(const memory &m, tracee &t) {
  const unsigned long long *a = t.args;
  // The size is capped before it reaches message(), where adding sizeof(long) to a huge value
  // could wrap round. The size printed after the record is still the one the program passed, so a
  // size of -1 reads 256 bytes at most and shows -1.
  t.detail = id(a[0]) + ", " + message(m, a[1], std::min<unsigned long long>(a[2], 256)) + ", " +
             number(static_cast<long long>(a[2])) + ", " + msg_flags(a[3]);
}

void msgctl_entry(const memory &, tracee &t) {
  t.detail = id(t.args[0]) + ", " + msg_command(t.args[1]) + ", " + pointer(t.args[2]);
}

// The record is filled by the call: shown at its return.
void msgrcv_entry(const memory &, tracee &t) { t.detail = id(t.args[0]); }

std::string msgrcv_return(const memory &m, const tracee &t, long result) {
  // On success the result is the length of the text without its type, which is just what message()
  // expects as n. The size in a[2] is only the room the program offered, and reading that much
  // would show bytes the call did not write.
  const unsigned long long *a = t.args;
  return t.detail + ", " + (result >= 0 ? message(m, a[1], static_cast<size_t>(result)) : pointer(a[1])) + ", " +
         number(static_cast<long long>(a[2])) + ", " + number(static_cast<long long>(a[3])) + ", " + msg_flags(a[4]);
}

// file.

void write_entry(const memory &m, tracee &t) {
  // A line is short; a larger write is read up to 64 KiB.
  t.bytes = m.bytes(t.args[1], std::min<unsigned long long>(t.args[2], 65536));
  // "%s" marks the place of the bytes until write_return fills it in; it is not a printf format.
  // The id and the length are digits with perhaps a sign, so the first "%s" found is this one.
  t.detail = id(t.args[0]) + ", %s, " + number(static_cast<long long>(t.args[2]));
}

// The bytes go where the entry left their place: the tracer keeps them
// apart, to show them whole.
std::string write_return(const memory &, const tracee &t, long) {
  // Works on a copy, since t is const here. The search runs once, before the bytes go in, so a
  // "%s" that the program itself wrote is left as it is.
  std::string args = t.detail;
  size_t at = args.find("%s");
  if (at != std::string::npos)
    args.replace(at, 2, quoted(t.bytes));
  return args;
}

void writev_entry(const memory &m, tracee &t) {
  // At most 64 parts are read, which also keeps the multiplication below from overflowing.
  size_t n = std::min<unsigned long long>(t.args[2], 64);
  std::string v = m.bytes(t.args[1], n * sizeof(struct iovec));
  std::string parts;
  // Runs over the whole records actually read, so a table that is partly unreadable shows the
  // parts before the break and a trailing fragment is ignored.
  for (size_t i = 0; (i + 1) * sizeof(struct iovec) <= v.size(); i++) {
    struct iovec io;
    memcpy(&io, v.data() + i * sizeof io, sizeof io);
    // iov_base is an address in the tracee: it may only be handed to m.bytes, never dereferenced
    // here.
    std::string b = m.bytes(reinterpret_cast<unsigned long long>(io.iov_base), std::min<size_t>(io.iov_len, 65536));
    // iov_len is the program's own figure, so it can be larger than the number of bytes quoted
    // beside it.
    parts += std::string(i ? ", " : "") + "{iov_base=" + quoted(b) + ", iov_len=" + std::to_string(io.iov_len) + "}";
    // The parts are joined so that t.bytes holds one writev as one run of output, as write_entry
    // leaves it for a write. Appending relies on decode_entry having emptied t.bytes.
    t.bytes += b;
  }
  t.detail = id(t.args[0]) + ", [" + parts + "], " + number(static_cast<long long>(t.args[2]));
}

// Each name carries its own "|" because the permission bits always follow: 010666 reads
// "S_IFIFO|0666". A type of 0, which mknod takes as a regular file, adds nothing.
std::string file_type(unsigned long long mode) {
  switch (mode & S_IFMT) {
  case S_IFIFO:
    return "S_IFIFO|";
  case S_IFREG:
    return "S_IFREG|";
  case S_IFCHR:
    return "S_IFCHR|";
  case S_IFBLK:
    return "S_IFBLK|";
  case S_IFSOCK:
    return "S_IFSOCK|";
  default:
    return "";
  }
}

// mknod and mknodat, whose arguments follow the directory's.
void mknod_at(const memory &m, tracee &t, size_t first) {
  // `first` skips the directory argument, so a[0] is the path for both calls.
  const unsigned long long *a = t.args + first;
  t.path = m.string(a[0]);
  // Appended, because mknodat_entry has already written the directory. For mknod this relies on
  // t.detail being empty at the start, which decode_entry sees to. open_at and exec_at work the
  // same way.
  t.detail += quoted(t.path) + ", " + file_type(a[1]) + octal(a[1]) + ", " + number(static_cast<long long>(a[2]));
}

void mknod_entry(const memory &m, tracee &t) { mknod_at(m, t, 0); }

void mknodat_entry(const memory &m, tracee &t) {
  t.detail = dir_fd(t.args[0]) + ", ";
  mknod_at(m, t, 1);
}

// unlink and unlinkat: a named pipe removed (traced only for a person's own
// programs: see build_filter).
void unlink_entry(const memory &m, tracee &t) {
  // The path is kept raw in t.path and quoted only in the text.
  t.path = m.string(t.args[0]);
  t.detail = quoted(t.path);
}

void unlinkat_entry(const memory &m, tracee &t) {
  t.path = m.string(t.args[1]);
  t.detail = dir_fd(t.args[0]) + ", " + quoted(t.path) + ", " + flags(t.args[2], {{AT_REMOVEDIR, "AT_REMOVEDIR"}});
}

std::string open_flags(unsigned long long value) {
  // The access mode is a two-bit field and not a set of flags: O_RDONLY is 0 and could not be
  // found by testing bits. It is taken out first and the rest goes to flags(). On x86, 0x241
  // splits into 1 and 0x240, giving "O_WRONLY|O_CREAT|O_TRUNC".
  std::string access = value & O_ACCMODE ? ((value & O_ACCMODE) == O_WRONLY ? "O_WRONLY" : "O_RDWR") : "O_RDONLY";
  // The order matters here: O_TMPFILE contains O_DIRECTORY's bit and O_SYNC contains O_DSYNC's, so
  // the larger one of each pair comes first.
  std::string rest = flags(value & ~static_cast<unsigned long long>(O_ACCMODE), {{O_CREAT, "O_CREAT"},
                                                                                 {O_EXCL, "O_EXCL"},
                                                                                 {O_TRUNC, "O_TRUNC"},
                                                                                 {O_APPEND, "O_APPEND"},
                                                                                 {O_NONBLOCK, "O_NONBLOCK"},
                                                                                 {O_CLOEXEC, "O_CLOEXEC"},
                                                                                 {O_TMPFILE, "O_TMPFILE"},
                                                                                 {O_DIRECTORY, "O_DIRECTORY"},
                                                                                 {O_NOCTTY, "O_NOCTTY"},
                                                                                 {O_SYNC, "O_SYNC"},
                                                                                 {O_DSYNC, "O_DSYNC"},
                                                                                 {O_NOFOLLOW, "O_NOFOLLOW"},
                                                                                 {O_NOATIME, "O_NOATIME"},
                                                                                 {O_DIRECT, "O_DIRECT"},
                                                                                 {O_ASYNC, "O_ASYNC"},
                                                                                 {O_PATH, "O_PATH"}});
  return rest == "0" ? access : access + "|" + rest;
}

// open and openat; the mode only where the open may create.
void open_at(const memory &m, tracee &t, size_t first) {
  const unsigned long long *a = t.args + first;
  t.path = m.string(a[0]);
  t.detail += quoted(t.path) + ", " + open_flags(a[1]);
  // The mode is an optional argument in C: a program that passes none leaves whatever happened to
  // be in that register.
  if (a[1] & O_CREAT)
    t.detail += ", " + octal(a[2]);
}

void open_entry(const memory &m, tracee &t) { open_at(m, t, 0); }

void openat_entry(const memory &m, tracee &t) {
  t.detail = dir_fd(t.args[0]) + ", ";
  open_at(m, t, 1);
}

void creat_entry(const memory &m, tracee &t) {
  t.path = m.string(t.args[0]);
  t.detail = quoted(t.path) + ", " + octal(t.args[1]);
}

// The bytes are there only once the call has read them.
void read_entry(const memory &, tracee &t) { t.detail = id(t.args[0]); }

std::string read_return(const memory &m, const tracee &t, long result) {
  // Only as many bytes as the call returned are shown, at most 64 KiB: a read of 4096 that returns
  // 5 quotes 5 bytes and then writes 4096. End of file, a result of 0, quotes an empty string, and
  // a failure shows the buffer's address.
  const unsigned long long *a = t.args;
  return t.detail + ", " +
         (result >= 0 ? quoted(m.bytes(a[1], static_cast<size_t>(std::min(result, 65536L)))) : pointer(a[1])) + ", " +
         number(static_cast<long long>(a[2]));
}

// readv's parts, each filled as far as the bytes read reach.
std::string readv_return(const memory &m, const tracee &t, long result) {
  // Leaves early on failure, because a negative result turned into a size_t below would become a
  // huge count.
  if (result < 0)
    return t.detail + ", " + pointer(t.args[1]) + ", " + number(static_cast<long long>(t.args[2]));
  size_t n = std::min<unsigned long long>(t.args[2], 64);
  std::string v = m.bytes(t.args[1], n * sizeof(struct iovec));
  std::string parts;
  // The bytes still to be shared out. The kernel fills the buffers in order, so with a result of
  // 10 and buffers of 4 and 8, the first shows 4 bytes, the second 6, and any after that none.
  auto left = static_cast<size_t>(result);
  for (size_t i = 0; (i + 1) * sizeof(struct iovec) <= v.size(); i++) {
    struct iovec io;
    memcpy(&io, v.data() + i * sizeof io, sizeof io);
    size_t got = std::min({io.iov_len, left, size_t{65536}});
    // Takes off what the kernel put in this buffer, not `got`, which is also capped for display.
    // For a buffer of 100000 and a result of 100010, got is 65536 but left must become 10;
    // subtracting got would credit later buffers with bytes they did not receive.
    left -= std::min(io.iov_len, left);
    std::string b = m.bytes(reinterpret_cast<unsigned long long>(io.iov_base), got);
    parts += std::string(i ? ", " : "") + "{iov_base=" + quoted(b) + ", iov_len=" + std::to_string(io.iov_len) + "}";
  }
  return t.detail + ", [" + parts + "], " + number(static_cast<long long>(t.args[2]));
}

// The two descriptors are there only once the call has made them.
std::string pipe_fds(const memory &m, unsigned long long addr, long result) {
  std::string b = m.bytes(addr, 2 * sizeof(int));
  // pipe returns 0 on success. After a failure the array may hold anything, so its address is
  // shown instead.
  if (result != 0 || b.size() != 2 * sizeof(int))
    return pointer(addr);
  int fd[2];
  memcpy(fd, b.data(), sizeof fd);
  return "[" + number(fd[0]) + ", " + number(fd[1]) + "]";
}

// The rows of pipe and pipe2 have no entry decoder, so t.detail is empty and the whole argument
// text is made here.
std::string pipe_return(const memory &m, const tracee &t, long result) { return pipe_fds(m, t.args[0], result); }

std::string pipe2_return(const memory &m, const tracee &t, long result) {
  return pipe_fds(m, t.args[0], result) + ", " +
         flags(t.args[1], {{O_CLOEXEC, "O_CLOEXEC"}, {O_NONBLOCK, "O_NONBLOCK"}, {O_DIRECT, "O_DIRECT"}});
}

// mq: POSIX message queues, by the name the program gives.

void mq_open_entry(const memory &m, tracee &t) {
  const unsigned long long *a = t.args;
  t.path = m.string(a[0]);
  t.detail = quoted(t.path) + ", " + open_flags(a[1]);
  // Both the mode and the attributes are passed only when the queue may be created.
  if (a[1] & O_CREAT)
    t.detail += ", " + octal(a[2]) + ", " + pointer(a[3]);
}

void mq_unlink_entry(const memory &m, tracee &t) {
  t.path = m.string(t.args[0]);
  t.detail = quoted(t.path);
}

void mq_timedsend_entry(const memory &m, tracee &t) {
  const unsigned long long *a = t.args;
  // The message is read up to 256 bytes, while the size after it is the full one the program gave.
  t.detail = id(a[0]) + ", " + quoted(m.bytes(a[1], std::min<unsigned long long>(a[2], 256))) + ", " +
             number(static_cast<long long>(a[2])) + ", " + number(static_cast<unsigned>(a[3])) + ", " +
             timespec_at(m, a[4]);
}

// The message and its priority are there only once the call has taken it.
void mq_timedreceive_entry(const memory &, tracee &t) { t.detail = id(t.args[0]); }

std::string mq_timedreceive_return(const memory &m, const tracee &t, long result) {
  const unsigned long long *a = t.args;
  // Starts as the address, or "NULL" for a program that does not want the priority, and is
  // replaced only if the value can be read.
  std::string priority = pointer(a[3]);
  // p stays empty after a failure or with a null pointer, so the one size check below covers both
  // of these and unreadable memory too.
  std::string p = result >= 0 && a[3] ? m.bytes(a[3], sizeof(unsigned)) : "";
  if (p.size() == sizeof(unsigned)) {
    unsigned v;
    memcpy(&v, p.data(), sizeof v);
    priority = "[" + number(v) + "]";
  }
  return t.detail + ", " +
         (result >= 0 ? quoted(m.bytes(a[1], static_cast<size_t>(std::min(result, 256L)))) : pointer(a[1])) + ", " +
         number(static_cast<long long>(a[2])) + ", " + priority + ", " + timespec_at(m, a[4]);
}

// process.

// The argument list of an exec, into `out`.
std::string argv_at(const memory &m, unsigned long long addr, std::vector<std::string> &out) {
  // decode_entry empties t.bytes, t.path and t.detail but not t.argv, so the old list has to go
  // here or a second exec would add to it.
  out.clear();
  std::string s = "[";
  // The list has no stated length, so pointers are read one at a time until a null one, an
  // unreadable one, or 64 entries.
  for (size_t i = 0; i < 64; i++) {
    std::string p = m.bytes(addr + i * sizeof(unsigned long long), sizeof(unsigned long long));
    if (p.size() != sizeof(unsigned long long))
      break;
    unsigned long long at;
    memcpy(&at, p.data(), sizeof at);
    if (!at)
      break;
    out.push_back(m.string(at));
    s += std::string(i ? ", " : "") + quoted(out.back());
  }
  return s + "]";
}

// execve and execveat, whose arguments follow the directory's.
void exec_at(const memory &m, tracee &t, size_t first) {
  // All this has to be read at the entry: an exec that succeeds replaces the memory these pointers
  // refer to.
  const unsigned long long *a = t.args + first;
  t.path = m.string(a[0]);
  t.detail += quoted(t.path) + ", " + argv_at(m, a[1], t.argv) + ", " + pointer(a[2]);
}

void execve_entry(const memory &m, tracee &t) { exec_at(m, t, 0); }

void execveat_entry(const memory &m, tracee &t) {
  t.detail = dir_fd(t.args[0]) + ", ";
  exec_at(m, t, 1);
}

// Only the pid is settled this early, -1 for any child. wait4_return writes the rest.
void wait4_entry(const memory &, tracee &t) { t.detail = number(static_cast<pid_t>(t.args[0])); }

std::string wait_status_at(const memory &m, unsigned long long addr, long result) {
  if (!addr)
    return "NULL";
  // A result of 0 means WNOHANG found no child ready, and a negative one is an error. No status
  // was stored in either case, so reading it would show stale bytes.
  if (result <= 0)
    return hex(addr);
  std::string b = m.bytes(addr, sizeof(int));
  if (b.size() != sizeof(int))
    return hex(addr);
  int ws;
  memcpy(&ws, b.data(), sizeof ws);
  // A status of 0x100 is an exit with code 1, and one of 9 is a death by signal 9. Anything else,
  // such as a stopped child, is shown raw: 0x137f for a stop by signal 19.
  if (WIFEXITED(ws))
    return "[{WIFEXITED(s) && WEXITSTATUS(s) == " + number(WEXITSTATUS(ws)) + "}]";
  if (WIFSIGNALED(ws))
    return "[{WIFSIGNALED(s) && WTERMSIG(s) == " + signal_text(WTERMSIG(ws)) + "}]";
  return "[" + hex(static_cast<unsigned>(ws)) + "]";
}

// The status is there only once a child has been reaped.
std::string wait4_return(const memory &m, const tracee &t, long result) {
  const unsigned long long *a = t.args;
  // The options are narrowed to 32 bits because __WCLONE is bit 31: in a sign-extended register
  // the upper half would be left over and written in hex.
  return t.detail + ", " + wait_status_at(m, a[1], result) + ", " +
         flags(static_cast<unsigned>(a[2]), {{WNOHANG, "WNOHANG"},
                                             {WUNTRACED, "WUNTRACED"},
                                             {WCONTINUED, "WCONTINUED"},
                                             {__WNOTHREAD, "__WNOTHREAD"},
                                             {__WALL, "__WALL"},
                                             {__WCLONE, "__WCLONE"}}) +
         ", " + pointer(a[3]);
}

void waitid_entry(const memory &, tracee &t) {
  t.detail = number(static_cast<int>(t.args[0])) + ", " + number(static_cast<pid_t>(t.args[1]));
}

// The second argument is where the kernel puts the time left if a signal interrupts the sleep. It
// holds nothing useful at the entry, so only its address is shown.
void nanosleep_entry(const memory &m, tracee &t) { t.detail = timespec_at(m, t.args[0]) + ", " + pointer(t.args[1]); }

void clock_nanosleep_entry(const memory &m, tracee &t) {
  const unsigned long long *a = t.args;
  // CLOCK_REALTIME is the one clock named; another shows as its number, so CLOCK_MONOTONIC reads
  // 1.
  t.detail = constant(static_cast<int>(a[0]), {{CLOCK_REALTIME, "CLOCK_REALTIME"}}) + ", " +
             flags(static_cast<unsigned>(a[1]), {{TIMER_ABSTIME, "TIMER_ABSTIME"}}) + ", " + timespec_at(m, a[2]) +
             ", " + pointer(a[3]);
}

void setpriority_entry(const memory &, tracee &t) {
  const unsigned long long *a = t.args;
  // The last argument is a nice value, which may be negative, hence the int.
  t.detail = constant(static_cast<int>(a[0]), {{PRIO_PROCESS, "PRIO_PROCESS"}}) + ", " +
             number(static_cast<int>(a[1])) + ", " + number(static_cast<int>(a[2]));
}

// signal.

void kill_entry(const memory &, tracee &t) {
  // Serves tkill as well, whose two arguments have the same shape. A negative pid, which kill
  // takes as a process group, keeps its sign.
  t.detail = number(static_cast<pid_t>(t.args[0])) + ", " + signal_text(static_cast<int>(t.args[1]));
}

void tgkill_entry(const memory &, tracee &t) {
  t.detail = number(static_cast<pid_t>(t.args[0])) + ", " + number(static_cast<pid_t>(t.args[1])) + ", " +
             signal_text(static_cast<int>(t.args[2]));
}

void rt_sigsuspend_entry(const memory &, tracee &t) {
  t.detail = pointer(t.args[0]) + ", " + number(static_cast<long long>(t.args[1]));
}

// The rows: the number, the kernel's name, whether it is worth "(waits in
// ...)" when it sleeps (not a write: a terminal the runner reads is never
// full for long), whether it reads or changes a System V object; its family
// and its decoders. The loader's opens of absolute paths stop too, but the
// tracer lets them go at once.
const call_row rows[] = {
    {{SYS_semget, "semget", false, true}, family::sem, semget_entry, nullptr},
#ifdef SYS_semop
    {{SYS_semop, "semop", true, true}, family::sem, semop_entry, nullptr},
#endif
    {{SYS_semtimedop, "semtimedop", true, true}, family::sem, semtimedop_entry, nullptr},
    {{SYS_semctl, "semctl", false, true}, family::sem, semctl_entry, semctl_return, 2, sem_command},

    {{SYS_shmget, "shmget", false, true}, family::shm, shmget_entry, nullptr},
    {{SYS_shmat, "shmat", false, true}, family::shm, shmat_entry, nullptr, -1, nullptr, true},
    {{SYS_shmdt, "shmdt", false, true}, family::shm, shmdt_entry, nullptr},
    {{SYS_shmctl, "shmctl", false, true}, family::shm, shmctl_entry, nullptr, 1, shm_command},

    {{SYS_msgget, "msgget", false, true}, family::msg, msgget_entry, nullptr},
    {{SYS_msgsnd, "msgsnd", true, true}, family::msg, msgsnd_entry, nullptr},
    {{SYS_msgrcv, "msgrcv", true, true}, family::msg, msgrcv_entry, msgrcv_return},
    {{SYS_msgctl, "msgctl", false, true}, family::msg, msgctl_entry, nullptr, 1, msg_command},

    {{SYS_write, "write", false, false}, family::file, write_entry, write_return},
    {{SYS_writev, "writev", false, false}, family::file, writev_entry, nullptr},
#ifdef SYS_mknod
    {{SYS_mknod, "mknod", false, false}, family::file, mknod_entry, nullptr},
#endif
    {{SYS_mknodat, "mknodat", false, false}, family::file, mknodat_entry, nullptr},
#ifdef SYS_unlink
    {{SYS_unlink, "unlink", false, false}, family::file, unlink_entry, nullptr},
#endif
    {{SYS_unlinkat, "unlinkat", false, false}, family::file, unlinkat_entry, nullptr},
#ifdef SYS_open
    {{SYS_open, "open", true, false}, family::file, open_entry, nullptr},
#endif
#ifdef SYS_creat
    {{SYS_creat, "creat", true, false}, family::file, creat_entry, nullptr},
#endif
    {{SYS_openat, "openat", true, false}, family::file, openat_entry, nullptr},
// Pipes, and reads (traced only for a person's own programs: see
// build_filter).
#ifdef SYS_pipe
    {{SYS_pipe, "pipe", false, false}, family::file, nullptr, pipe_return},
#endif
    {{SYS_pipe2, "pipe2", false, false}, family::file, nullptr, pipe2_return},
    {{SYS_read, "read", true, false}, family::file, read_entry, read_return},
    {{SYS_readv, "readv", true, false}, family::file, read_entry, readv_return},

    {{SYS_mq_open, "mq_open", false, false}, family::mq, mq_open_entry, nullptr},
    {{SYS_mq_unlink, "mq_unlink", false, false}, family::mq, mq_unlink_entry, nullptr},
    {{SYS_mq_timedsend, "mq_timedsend", true, false}, family::mq, mq_timedsend_entry, nullptr},
    {{SYS_mq_timedreceive, "mq_timedreceive", true, false}, family::mq, mq_timedreceive_entry, mq_timedreceive_return},

    {{SYS_wait4, "wait4", true, false}, family::process, wait4_entry, wait4_return},
    {{SYS_waitid, "waitid", true, false}, family::process, waitid_entry, nullptr},
    {{SYS_nanosleep, "nanosleep", true, false}, family::process, nanosleep_entry, nullptr},
    {{SYS_clock_nanosleep, "clock_nanosleep", true, false}, family::process, clock_nanosleep_entry, nullptr},
    {{SYS_setpriority, "setpriority", false, false}, family::process, setpriority_entry, nullptr},
    {{SYS_execve, "execve", false, false}, family::process, execve_entry, nullptr},
    {{SYS_execveat, "execveat", false, false}, family::process, execveat_entry, nullptr},

    {{SYS_kill, "kill", false, false}, family::signal, kill_entry, nullptr},
    {{SYS_tkill, "tkill", false, false}, family::signal, kill_entry, nullptr},
    {{SYS_tgkill, "tgkill", false, false}, family::signal, tgkill_entry, nullptr},
#ifdef SYS_pause
    {{SYS_pause, "pause", true, false}, family::signal, nullptr, nullptr},
#endif
    {{SYS_rt_sigsuspend, "rt_sigsuspend", true, false}, family::signal, rt_sigsuspend_entry, nullptr},
};

} // namespace

// The table is static, so the span and the pointers from row_of stay valid for the whole run.
std::span<const call_row> call_rows() { return rows; }

const call_row *row_of(long nr) {
  // A plain search by number; the rows are grouped by family and not sorted, so it can't be cut
  // short.
  for (const call_row &r : rows)
    if (r.info.nr == nr)
      return &r;
  return nullptr;
}

void decode_entry(const memory &m, tracee &t) {
  // Emptied before the lookup, so that a call without a row or without an entry decoder keeps
  // nothing from the one before. The decoders that append depend on this.
  t.bytes.clear();
  t.path.clear();
  t.detail.clear();
  const call_row *r = row_of(t.nr);
  if (r && r->entry)
    r->entry(m, t);
}

std::string decode_call(const memory &m, const tracee &t, long result) {
  // Expects t as decode_entry left it for this same call, since the return decoders build on
  // t.detail and t.bytes.
  const call_row *r = row_of(t.nr);
  std::string name = r ? r->info.name : "syscall_" + number(t.nr);
  // A call with neither decoder, such as pause, gets empty parentheses.
  std::string args = r && r->at_return ? r->at_return(m, t, result) : t.detail;
  std::string shown;
  // The kernel reports an error as a result from -4095 to -1, the negated errno: -11 is passed on
  // as 11. This is tested before the address case, so a failed shmat shows its error and not a
  // huge hex number.
  if (result < 0 && result >= -4095)
    shown = error_text(-result);
  else if (r && r->address)
    shown = hex(static_cast<unsigned long long>(result));
  else
    shown = number(result);
  return name + "(" + args + ") = " + shown;
}

} // namespace tracer
