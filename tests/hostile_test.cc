// One table of hostile input for every program: each argument form, files
// that are not what a program expects, and kernel objects under key 75 that
// no program of the system made. Every row: no crash, no wait beyond the one
// the program is meant to make, nothing of the user's destroyed, and the
// behaviour its issue sets.

#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>

#include "harness.h"

namespace {

using lab::status;
using namespace std::chrono_literals;

// --- what a row's setup leaves for its checks ---

struct scene {
  // Taken from the fixture's directory before the setup runs. Setups and checks build their paths
  // with at(), and the rows' arguments use the bare names, such as "src" for at("src").
  std::string dir;
  std::string at(const std::string &name) const { return dir + "/" + name; }
  // Stays -1 in rows that make no object. The checks compare it with the id now found under the
  // key, so an object that was removed and made again is noticed even if it looks the same.
  int id = -1;                       // the object the setup made
  // Both are -1 unless the row's setup opened a terminal, and the destructor closes just those
  // that are 0 or more.
  int tty = -1, slave = -1;          // a pseudo-terminal: the test's side, the program's
  // The checks take element 0 as the process whose pid, or its negative, the setup wrote into word
  // 0 of the segment. Setups must therefore start that one first.
  std::vector<lab::proc> bystanders; // processes a program must (not) signal
  // A destructor, because a failed ASSERT returns from the test body early and the descriptors
  // must be closed on that path too.
  ~scene() {
    for (int fd : {tty, slave})
      if (fd >= 0)
        close(fd);
  }
};

// How a program meets the row: it ends with a status, or it is meant to
// wait: asleep in a system call, or busy (seg2 polls without sleeping).
struct outcome {
  // Chooses which other field counts: st for ends, call for sleeps, neither for spins. The three
  // helpers below fill in what their kind needs.
  enum kind { ends, sleeps, spins } how;
  // Compared with what wait() returns, and just for a row that ends.
  status st{};
  // The number of the system call the program must be asleep in, such as SYS_msgrcv. A program
  // asleep in another call fails the row.
  long call = -1;
};
outcome ends(int code) { return {outcome::ends, status::exit_code(code)}; }
outcome sleeps_in(long call) { return {outcome::sleeps, {}, call}; }
outcome spins() { return {outcome::spins}; }

// The tables fill this by position, so a new field belongs at the end and with a default, or every
// row shifts. The three functions may be null, which skips that step. The test body runs setup,
// starts argv, checks then, and calls output and after in that order.
struct row {
  // Becomes part of the googletest name, so it may hold only letters, digits and underscores and
  // must differ from every other row's.
  std::string name;
  // Element 0 is the program's name. The test body also looks at it, to install the workers that
  // runpair needs.
  std::vector<std::string> argv;
  std::function<void(scene &)> setup;
  outcome then;
  // What the program printed (stdout on a terminal, and stderr).
  std::function<void(scene &, lab::proc &)> output;
  // Run after the program has ended, or has been killed in its wait: what
  // must be as it was.
  std::function<void(scene &)> after;
  // A setup that calls other() needs this set. Without it, on a machine with no second uid,
  // other() falls back to the programs' own user and the row would test something else.
  bool foreign = false; // needs a second uid
};

// googletest finds this by argument-dependent lookup and shows a row by its name, not by a dump of
// its bytes.
void PrintTo(const row &r, std::ostream *os) { *os << r.name; }

// --- bytes and files ---

const std::string big(size_t{100} * 1024, 'y');
// 0xff and 0xfe occur nowhere in UTF-8, and 0x80 is a continuation byte with nothing before it.
// There is no NUL or slash in it, so it can be both an argument and a file name. It must stay
// above junk, which copies it during start-up.
const std::string non_utf8 = "\xff\xfe\x80";
// Every form of argument at once, for the programs that take none.
const std::vector<std::string> junk = {"", "99999999999999999999", non_utf8, big};

// Builds an argv: the program's name first, then the arguments in their order, with empty ones
// kept.
std::vector<std::string> with(std::string program, const std::vector<std::string> &args) {
  std::vector<std::string> v{std::move(program)};
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

// Makes n bytes that depend only on n and seed. Byte i is (131 * i + 7 * seed) mod 251, so seed 1
// starts 7, 138, 18 and seed 2 starts 14. The pattern repeats every 251 bytes, which does not
// divide a block of 4096, so a block copied to the wrong place shows up as a difference.
std::string data(size_t n, int seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++)
    s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7) % 251);
  return s;
}
// The text of most test files. The setups write it and the checks compare with it, so both sides
// must go on using this one constant.
const std::string content = data(4096);

// A file of the test's, handed to the user the programs run as.
void give(const std::string &path, std::string_view bytes, mode_t mode = 0644) {
  // Written first and handed over afterwards, so the file carries its final mode and owner before
  // the program starts.
  lab::write_file(path, bytes, mode);
  // lchown changes a link itself and not its target. A failure counts only for root, since an
  // ordinary user may not be able to change owners.
  if (lchown(path.c_str(), lab::user(), lab::user()) != 0 && geteuid() == 0)
    ADD_FAILURE() << "chown " << path << ": " << strerror(errno);
}

// A directory holding one file.
void make_dir(const std::string &path) {
  // A failed ASSERT leaves only this helper, not the setup that called it. The test body asks
  // HasFatalFailure() after the setup and stops there.
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << strerror(errno);
  give(path + "/inside", content);
  ASSERT_EQ(lchown(path.c_str(), lab::user(), lab::user()), 0) << strerror(errno);
}

// The target is stored as text and not looked up, so it may be missing. A relative one is resolved
// from the link's own directory: "data" means the file beside the link.
void make_link(const std::string &target, const std::string &path) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << strerror(errno);
  // It has to be lchown: chown would follow the link, failing on a dangling one and changing the
  // owner of /dev/null for another row.
  ASSERT_EQ(lchown(path.c_str(), lab::user(), lab::user()), 0) << strerror(errno);
}

// Makes a named pipe with exactly these mode bits, owned by the user the programs run as.
void make_fifo(const std::string &path, mode_t mode) {
  ASSERT_EQ(mkfifo(path.c_str(), mode), 0) << strerror(errno);
  ASSERT_EQ(chown(path.c_str(), lab::user(), lab::user()), 0) << strerror(errno);
  // mkfifo takes the umask out of its mode, so the bits are set again here to be exact.
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << strerror(errno);
}

// Uses lstat, so a symbolic link is reported as S_IFLNK and not as what it points to. A missing
// path gives 0, which equals none of the S_IF types, so a comparison with one fails.
mode_t type_of(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}
// Gives 0 for a missing path as well as for a file of mode 0. file_is therefore checks the type
// beside the bits, which tells the two apart.
mode_t bits_of(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Lists the names in a directory, sorted because the iterator's order is unspecified. Names that
// begin with a dot are left out, so the checks built on this say nothing about them.
std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> v;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string()[0] != '.')
      v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

// The two processes share the offsets, so a byte may land one place early:
// the copy holds the same bytes, not always in the same order.
bool same_bytes_in_some_order(std::string a, std::string b) {
  // Sorting both leaves just the count of each byte to compare. "abc" and "acb" agree, while "abb"
  // and "aab" do not, so a byte lost, doubled or changed still fails.
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// Checks type, permission bits and bytes. The type comes from lstat, so a file replaced by a link
// to an identical copy fails too.
void file_is(const std::string &path, const std::string &bytes, mode_t bits = 0644) {
  EXPECT_EQ(type_of(path), S_IFREG) << path;
  EXPECT_EQ(bits_of(path), bits) << path;
  EXPECT_TRUE(lab::same_bytes(bytes, lab::read_file(path))) << path;
}

// The counterpart of make_dir: still a directory, still holding just "inside", with its bytes
// unchanged.
void dir_is_intact(const std::string &path) {
  EXPECT_EQ(type_of(path), S_IFDIR) << path;
  EXPECT_EQ(entries(path), std::vector<std::string>{"inside"});
  file_is(path + "/inside", content);
}

// Only what the test made: the program created nothing beside it.
void only(scene &s, std::vector<std::string> names) {
  // Puts the expected names into the order entries() returns, so callers may list them in any
  // order. An empty list means that the directory must show no file at all.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(entries(s.dir), names);
}

// --- what the programs print ---

std::string values(const char *prefix, int a, int b, int c) {
  // Only the prefix needs converting to KOI8, as digits and spaces are the same bytes there. The
  // numbers are two spaces apart: 1, 2, 3 become "1  2  3" and a newline.
  return lab::koi8(prefix) + std::to_string(a) + "  " + std::to_string(b) + "  " + std::to_string(c) + "\n";
}
// The first three numbers are the values before gate1 raises the semaphores and the last three
// those after it, as in 1, 1, 1 and then 2, 3, 4. The first prefix has no space after its colon
// and the second has one. The comparison is by bytes, so this must stay.
std::string gate1_lines(int a0, int a1, int a2, int b0, int b1, int b2) {
  return values("sem:Начальные значения семафоров ", a0, a1, a2) + values("sem: Значения семафоров ", b0, b1, b2);
}
// What gate1 prints when it cannot get the set: zeros on both "sem" lines, and a third line of its
// own that the rows which leave it waiting do not have.
std::string gate1_zeros() { return gate1_lines(0, 0, 0, 0, 0, 0) + values("gate1: Значения семафоров ", 0, 0, 0); }
// Two lines with the same prefix, before and after gate2 lowers the first semaphore. From 2, 3, 4
// it goes to 0, 3, 4.
std::string gate2_lines(int a0, int a1, int a2, int b0, int b1, int b2) {
  return values("gate2: Значения семафоров ", a0, a1, a2) + values("gate2: Значения семафоров ", b0, b1, b2);
}
// The pid expected here is the client's own in the rows that use it, as no server answers there.
std::string said(pid_t pid) { return lab::koi8("Клиент: Получил от процесса с pid ") + std::to_string(pid) + "\n"; }
std::string nine_empty_lines() { return std::string(9, '\n'); }

// Lower case, with no "0x" and no leading zeros, which is the form the two expressions below
// accept and the programs print.
std::string hex(uintptr_t v) {
  std::ostringstream s;
  s << std::hex << v;
  return s.str();
}
// One line of a segment's listing. The address in it is that of the word after the one whose value
// is shown, hence the parameter's name.
std::string list_line(const std::string &who, uintptr_t next, int value) {
  return lab::koi8(who + ": адрес-") + hex(next) + "\t" + lab::koi8("значение-") + std::to_string(value) + "\n";
}

// seg1's whole output, line 1 read back from what it says, the list through
// addr2 showing `words`.
void seg1_printed(const std::string &out, const std::vector<int> &words) {
  // Static, so it is compiled once and not for each row. It covers the first line only, and the
  // list is compared afterwards as plain text.
  static const std::regex re("seg1:shmid=(\\d+) addr1=([0-9a-f]+) addr2=([0-9a-f]+)\n");
  std::smatch m;
  // match_continuous ties the match to the start of the output; a plain search would accept the
  // line after other text. A failed match ends this function before m is read.
  ASSERT_TRUE(std::regex_search(out, m, re, std::regex_constants::match_continuous)) << lab::show(out.substr(0, 200));
  uintptr_t addr2 = std::stoull(m[3], nullptr, 16);
  // The line is built anew from the numbers read out of it, so anything the expression lets
  // through but the program should not print, such as leading zeros, still fails the comparison.
  std::string want = "seg1:shmid=" + std::to_string(std::stoi(m[1])) + " addr1=" + hex(std::stoull(m[2], nullptr, 16)) +
                     " addr2=" + hex(addr2) + "\n";
  // Words are 4 bytes long. With addr2 at 1000 (hex), word 0 is listed with address 1004 and word
  // 1 with 1008.
  for (size_t i = 0; i < words.size(); i++)
    want += list_line("seg1", addr2 + 4 * (i + 1), words[i]);
  EXPECT_TRUE(lab::same_bytes(want, out));
}

// The same check for seg2, whose first line has one address and a space before its newline. An
// empty words means that nothing may follow that line.
void seg2_printed(const std::string &out, const std::vector<int> &words) {
  // The literal parts go through koi8 because the expression is matched against the program's raw
  // bytes, not against UTF-8.
  static const std::regex re(lab::koi8("seg2: shmid=") + "(\\d+)" + lab::koi8(" адрес=") + "([0-9a-f]+) \n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, re, std::regex_constants::match_continuous)) << lab::show(out.substr(0, 200));
  uintptr_t addr = std::stoull(m[2], nullptr, 16);
  std::string want =
      lab::koi8("seg2: shmid=") + std::to_string(std::stoi(m[1])) + lab::koi8(" адрес=") + hex(addr) + " \n";
  for (size_t i = 0; i < words.size(); i++)
    want += list_line("seg2", addr + 4 * (i + 1), words[i]);
  EXPECT_TRUE(lab::same_bytes(want, out));
}

// Output checks of the common shapes.
std::function<void(scene &, lab::proc &)> prints(const std::string &text) {
  // Captures the text by value, since the returned function runs long after the table was built.
  // It waits for the text first, because a program found asleep may have output still on its way,
  // and then compares everything printed, so extra output fails as well.
  return [text](scene &, lab::proc &p) {
    if (!text.empty())
      p.wait_for(text);
    // With an empty text there is nothing to wait for, and this compares what has arrived by the
    // time the program ended or was seen waiting.
    EXPECT_TRUE(lab::same_bytes(text, p.out()));
    EXPECT_TRUE(lab::same_bytes("", p.err()));
  };
}
std::function<void(scene &, lab::proc &)> complains(const std::string &line) {
  return [line](scene &, lab::proc &p) {
    // Does not wait for the line, so it belongs to rows whose program ends: by then its status has
    // been collected.
    EXPECT_TRUE(lab::same_bytes("", p.out()));
    EXPECT_TRUE(lab::same_bytes(line, p.err()));
  };
}

// --- kernel objects ---

std::vector<int> sem_values() { return lab::sem_values(lab::sem_id()); }

// SETALL reads one unsigned short for each semaphore of the set and is not told the array's
// length, so v must have as many values as the set has semaphores.
void set_values(int id, const std::vector<int> &v) {
  std::vector<unsigned short> raw(v.begin(), v.end());
  ASSERT_EQ(semctl(id, 0, SETALL, raw.data()), 0) << strerror(errno);
}

// Consecutive numbers: counting(3, 5) is 5, 6, 7. Counting from 1 gives words with no zero among
// them, so a listing that stops at zero runs to the segment's end.
std::vector<int> counting(size_t n, int from) {
  std::vector<int> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = from + static_cast<int>(i);
  return v;
}

// The words of a segment, read through an attachment of the test's own.
std::vector<int> words_of(int id, size_t n) {
  // Attached for reading only. The segment must hold at least n ints, as nothing here checks its
  // size.
  void *a = shmat(id, nullptr, SHM_RDONLY);
  // shmat reports failure as the pointer -1, not as null. The empty result then differs from any
  // non-empty list of words it is compared with.
  if (a == reinterpret_cast<void *>(-1)) {
    ADD_FAILURE() << "shmat: " << strerror(errno);
    return {};
  }
  std::vector<int> v(static_cast<const int *>(a), static_cast<const int *>(a) + n);
  // Detached once the words are copied, so that the attachment is not counted in shm_nattch, which
  // one check expects to be 0.
  shmdt(a);
  return v;
}

// Writes from the start of the segment and leaves the rest alone, which in a new segment is zeros.
// The words must fit in it. It detaches again, so the test is not attached while the program runs.
void fill(int id, const std::vector<int> &words) {
  void *a = shmat(id, nullptr, 0);
  ASSERT_NE(a, reinterpret_cast<void *>(-1)) << strerror(errno);
  memcpy(a, words.data(), words.size() * sizeof(int));
  shmdt(a);
}

void segment_is(int id, size_t size, uid_t owner) {
  // An assertion, because with another id under the key the size and owner read next would say
  // nothing about the segment the setup made.
  ASSERT_EQ(lab::shm_id(), id);
  auto ds = lab::shm_stat(id);
  EXPECT_EQ(ds.shm_segsz, size);
  EXPECT_EQ(ds.shm_perm.uid, owner);
}

// The layout msgsnd asks for: a long for the type, then the text. The size given to msgsnd counts
// the text alone, and here it may be at most 4096.
struct record {
  long mtype;
  char mtext[4096];
};

// Fills the queue with messages of `type` and `size` text bytes until the
// kernel refuses one for want of room; returns how many went in.
int fill_queue(int id, long type, size_t size, int32_t head) {
  record m{};
  m.mtype = type;
  // The first four bytes of the text carry head. The others are zero, as the record was cleared
  // when it was made.
  memcpy(m.mtext, &head, sizeof head);
  int n = 0;
  // IPC_NOWAIT turns the wait on a full queue into an error, which ends the loop. With 4096-byte
  // messages a queue limited to 16384 bytes takes four.
  while (msgsnd(id, &m, size, IPC_NOWAIT) == 0)
    n++;
  // Any other error means that the message itself was refused, and the queue would not be full as
  // the row needs.
  EXPECT_EQ(errno, EAGAIN);
  return n;
}

// A sleeping process of the programs' user, for seg2's hang-up to reach or
// spare.
lab::proc &bystander(scene &s) {
  // The returned reference points into the vector, so it holds only until the next bystander is
  // added. Callers use the pid at once or go through s.bystanders.
  s.bystanders.push_back(lab::start({.argv = {"/bin/sleep", "1000"}, .stdout_to = lab::out::null}));
  // Waits until the process is asleep inside sleep itself, so that it is past its exec when the
  // program under test starts.
  EXPECT_TRUE(lab::wait_in_syscall(s.bystanders.back().pid, SYS_clock_nanosleep));
  return s.bystanders.back();
}

// Past its nice(39) and using the CPU (utime + stime, in clock ticks): in
// its loop, not asleep. Counting from the start keeps this true on a
// machine so busy that the lowest priority gets little.
bool spinning(pid_t pid) {
  // The indexes are the field numbers of /proc/PID/stat: 14 is utime, 15 stime and 19 the nice
  // value. nice(39) ends at 19, the highest Linux allows. The size test comes first, so a short or
  // empty list gives false. At 100 ticks a second, 2 ticks are 20 ms of CPU time.
  auto v = lab::stat_numbers(pid);
  return v.size() > 19 && v[19] == 19 && v[14] + v[15] >= 2;
}

// The leading 0 is written by hand, since std::oct does not add one. Mode 0666 becomes "0666",
// which goes into a row's name.
std::string octal(int mode) {
  std::ostringstream s;
  s << '0' << std::oct << mode;
  return s.str();
}

// The fallback only keeps the call valid. Rows marked foreign are skipped before their setup when
// there is no second user.
uid_t other() { return lab::other_user().value_or(lab::user()); }

// --- the table ---

// The usual result of a program whose arguments are all ignored.
std::vector<row> ignored_arguments() {
  // The longest argument is 102400 bytes, under the 131072 that Linux allows for one string with 4
  // KiB pages. A longer one would make exec fail, and no program would see it.
  return {
      {"gate1_ignores_every_argument_form", with("gate1", junk), nullptr, sleeps_in(SYS_semtimedop),
       prints(gate1_lines(1, 1, 1, 2, 3, 4)), nullptr},
      {"gate2_ignores_every_argument_form", with("gate2", junk), nullptr, ends(0),
       prints(gate2_lines(0, 0, 0, 0, 0, 0)), [](scene &) { EXPECT_EQ(lab::sem_id(), -1); }},
      {"seg1_ignores_every_argument_form", with("seg1", junk), nullptr, sleeps_in(SYS_rt_sigsuspend),
       [](scene &, lab::proc &p) {
         // Three lines: the addresses, then the program's pid and the 10 it stores. The next word
         // of a new segment is zero and ends the list.
         p.wait_lines(3);
         seg1_printed(p.out(), {p.pid, 10});
       },
       nullptr},
      {"seg2_ignores_every_argument_form", with("seg2", junk), nullptr, spins(), prints(""),
       [](scene &) { EXPECT_EQ(lab::shm_id(), -1); }},
      {"qclient_ignores_every_argument_form", with("qclient", junk), nullptr, ends(0),
       [](scene &, lab::proc &p) { EXPECT_TRUE(lab::same_bytes(said(p.pid), p.out())); },
       [](scene &) { EXPECT_EQ(lab::msg_id(), -1); }},
      {"qserver_ignores_every_argument_form", with("qserver", junk), nullptr, sleeps_in(SYS_msgrcv), prints(""),
       [](scene &) { EXPECT_EQ(lab::msg_stat(lab::msg_id()).msg_perm.mode & 0777, 0600u); }},
      {"fifomake_ignores_every_argument_form", with("fifomake", junk), nullptr, ends(0), prints(""),
       [](scene &s) {
         EXPECT_EQ(type_of(s.at("fifo")), S_IFIFO);
         EXPECT_EQ(bits_of(s.at("fifo")), 0755u);
       }},
      {"fifowrite1_ignores_every_argument_form", with("fifowrite1", junk), nullptr, ends(0), prints(""),
       [](scene &s) { only(s, {}); }},
      {"fifowrite2_ignores_every_argument_form", with("fifowrite2", junk), nullptr, ends(0), prints(nine_empty_lines()),
       [](scene &s) { only(s, {}); }},
      {"sigself_ignores_every_argument_form", with("sigself", junk), nullptr, ends(0), prints(""), nullptr},
      {"master_ignores_every_argument_form", with("master", junk), nullptr, ends(0), prints(""),
       [](scene &s) { only(s, {}); }},
  };
}

std::vector<row> argument_forms() {
  // Shared by the rows that need a valid source, so that whatever makes them fail lies in the
  // other arguments.
  auto source = [](scene &s) { give(s.at("src"), content); };
  auto source_kept = [](scene &s) { file_is(s.at("src"), content); };
  return {
      {"forkcopy_without_arguments", {"forkcopy"}, nullptr, ends(1), prints(""), [](scene &s) { only(s, {}); }},
      {"forkcopy_with_one_argument", {"forkcopy", "src"}, source, ends(1), prints(""), source_kept},
      {"forkcopy_with_three_arguments",
       {"forkcopy", "src", "dst", "more"},
       source,
       ends(1),
       prints(""),
       [](scene &s) {
         // Checked beside the listing below, which sees only names: together they show that the
         // source kept its bytes and that neither "dst" nor "more" was made.
         file_is(s.at("src"), content);
         only(s, {"src"});
       }},
      {"forkcopy_with_empty_names", {"forkcopy", "", ""}, nullptr, ends(1), prints(""), [](scene &s) { only(s, {}); }},
      {"forkcopy_with_an_empty_target", {"forkcopy", "src", ""}, source, ends(1), prints(""), source_kept},
      {"forkcopy_with_a_100k_source_name",
       {"forkcopy", big, "dst"},
       nullptr,
       ends(1),
       prints(""),
       [](scene &s) { only(s, {}); }},
      {"forkcopy_with_a_100k_target_name",
       {"forkcopy", "src", big},
       source,
       ends(1),
       prints(""),
       [](scene &s) {
         // The target's name is far beyond what a file system accepts, so the copy fails at its
         // target. The source must be untouched and nothing else made.
         file_is(s.at("src"), content);
         only(s, {"src"});
       }},
      {"forkcopy_with_non_utf8_names",
       {"forkcopy", non_utf8, "\x80\x81"},
       [](scene &s) { give(s.at(non_utf8), content); },
       ends(0),
       prints(""),
       [](scene &s) {
         // Linux takes a file name as plain bytes, so this copy must succeed like any other, and
         // the source must keep its bytes in order.
         file_is(s.at(non_utf8), content);
         EXPECT_TRUE(same_bytes_in_some_order(content, lab::read_file(s.at("\x80\x81"))));
       }},

      {"repeat1_without_arguments", {"repeat1"}, nullptr, ends(2), complains("usage: repeat1 COUNT TEXT\n"), nullptr},
      {"repeat1_with_a_count_only",
       {"repeat1", "3"},
       nullptr,
       ends(2),
       complains("usage: repeat1 COUNT TEXT\n"),
       nullptr},
      {"repeat1_with_an_empty_count", {"repeat1", "", "x"}, nullptr, ends(0), prints(""), nullptr},
      {"repeat1_with_a_non_utf8_count", {"repeat1", non_utf8, "x"}, nullptr, ends(0), prints(""), nullptr},
      {"repeat1_with_a_huge_negative_count",
       {"repeat1", "-99999999999999999999", "x"},
       nullptr,
       ends(0),
       prints(""),
       nullptr},
      // Clamped to the largest int: it prints and sleeps, as with any count.
      {"repeat1_with_a_huge_count",
       {"repeat1", "99999999999999999999", "x"},
       nullptr,
       sleeps_in(SYS_clock_nanosleep),
       prints("x\n"),
       nullptr},
      {"repeat1_with_an_empty_text", {"repeat1", "1", ""}, nullptr, ends(0), prints("\n"), nullptr},
      {"repeat1_with_a_non_utf8_text", {"repeat1", "1", non_utf8}, nullptr, ends(0), prints(non_utf8 + "\n"), nullptr},
      {"repeat1_with_a_100k_text", {"repeat1", "1", big}, nullptr, ends(0), prints(big + "\n"), nullptr},
      {"repeat1_with_more_arguments", with("repeat1", {"1", "x", "y", "", big}), nullptr, ends(0), prints("x\n"),
       nullptr},
      {"repeat2_without_arguments", {"repeat2"}, nullptr, ends(2), complains("usage: repeat2 COUNT TEXT\n"), nullptr},
      {"repeat2_with_a_huge_count",
       {"repeat2", "99999999999999999999", "x"},
       nullptr,
       sleeps_in(SYS_clock_nanosleep),
       prints("repeat2: x\n"),
       nullptr},
      {"repeat2_with_a_100k_text", {"repeat2", "1", big}, nullptr, ends(0), prints("repeat2: " + big + "\n"), nullptr},
  };
}

// runpair starts the workers from its directory, where the test puts them.
std::vector<row> launcher_arguments() {
  // Null, as there is nothing for a setup to do: the test body installs the workers whenever
  // argv[0] is "runpair".
  const std::function<void(scene &)> workers = nullptr;
  const char *usage = "usage: runpair COUNT1 TEXT1 COUNT2 TEXT2\n";
  // In each row here at most one worker prints. The two run side by side, so the order of their
  // lines would not be fixed and prints() compares exact text.
  return {
      {"runpair_without_arguments", {"runpair"}, workers, ends(2), complains(usage), nullptr},
      {"runpair_with_three_arguments", {"runpair", "1", "a", "1"}, workers, ends(2), complains(usage), nullptr},
      {"runpair_with_empty_arguments", {"runpair", "", "", "", ""}, workers, ends(0), prints(""), nullptr},
      {"runpair_with_more_arguments", with("runpair", {"0", "a", "0", "b", "c", big}), workers, ends(0), prints(""),
       nullptr},
      // The second worker ends at once, and runpair with it; the first goes
      // on printing into the same terminal.
      {"runpair_with_huge_counts",
       {"runpair", "99999999999999999999", "a", "-99999999999999999999", "b"},
       workers,
       ends(0),
       prints("a\n"),
       nullptr},
      {"runpair_with_a_100k_text", {"runpair", "1", big, "0", ""}, workers, ends(0), prints(big + "\n"), nullptr},
      {"runpair_with_non_utf8_texts",
       {"runpair", "0", "", "1", non_utf8},
       workers,
       ends(0),
       prints("repeat2: " + non_utf8 + "\n"),
       nullptr},
  };
}

std::vector<row> files() {
  // The setups below place something at the name "fifo", and the matching _kept check shows that
  // the program left it alone. A new setup needs its own check, since what must survive differs.
  auto dir = [](scene &s) { make_dir(s.at("fifo")); };
  auto dir_kept = [](scene &s) {
    dir_is_intact(s.at("fifo"));
    only(s, {"fifo"});
  };
  // The link is relative and leads to a file beside it. A program that followed it for writing
  // would change "data", which file_kept compares byte by byte.
  auto to_file = [](scene &s) {
    give(s.at("data"), content);
    make_link("data", s.at("fifo"));
  };
  auto file_kept = [](scene &s) {
    file_is(s.at("data"), content);
    EXPECT_EQ(type_of(s.at("fifo")), S_IFLNK);
    only(s, {"data", "fifo"});
  };
  // Following this link with a creating open would make "missing". The check's listing would then
  // show a second name.
  auto dangling = [](scene &s) { make_link("missing", s.at("fifo")); };
  auto dangling_kept = [](scene &s) {
    EXPECT_EQ(type_of(s.at("fifo")), S_IFLNK);
    only(s, {"fifo"});
  };
  auto to_null = [](scene &s) { make_link("/dev/null", s.at("fifo")); };
  auto null_kept = [](scene &s) {
    // Reads the link's text, so a link that was replaced by a file or points elsewhere fails.
    EXPECT_EQ(std::filesystem::read_symlink(s.at("fifo")), "/dev/null");
    only(s, {"fifo"});
  };
  // A terminal shows what is written to it: the test holds the other side.
  auto to_tty = [](scene &s) {
    // Keeps both sides open in the scene until the row is over, so the terminal exists for as long
    // as the program and the check need it.
    ASSERT_EQ(openpty(&s.tty, &s.slave, nullptr, nullptr, nullptr), 0) << strerror(errno);
    char name[64] = {};
    ASSERT_EQ(ttyname_r(s.slave, name, sizeof name), 0);
    // The terminal is given to the programs' user and opened to all below, so that permissions are
    // not what keeps the program from writing to it.
    ASSERT_EQ(chown(name, lab::user(), lab::user()), 0) << strerror(errno);
    ASSERT_EQ(chmod(name, 0666), 0) << strerror(errno);
    // Lets tty_kept read without waiting. In blocking mode the read would hang in just the case
    // that should pass, where nothing was written.
    fcntl(s.tty, F_SETFL, O_NONBLOCK);
    make_link(name, s.at("fifo"));
  };
  auto tty_kept = [](scene &s) {
    char buf[64];
    // With nothing written the read returns -1 at once. A single byte from the program makes it
    // return 1 and fails the row.
    EXPECT_EQ(read(s.tty, buf, sizeof buf), -1) << "written to the terminal";
    EXPECT_EQ(type_of(s.at("fifo")), S_IFLNK);
  };
  auto file = [](scene &s) { give(s.at("fifo"), content); };
  auto plain_kept = [](scene &s) { file_is(s.at("fifo"), content); };
  // Opening a pipe for writing waits until a reader opens it too. With none here, the rows that
  // use this expect the program asleep in openat.
  auto pipe = [](scene &s) { make_fifo(s.at("fifo"), 0644); };
  // Mode 0 makes the open fail for an ordinary user before it can wait for a reader, so the
  // program ends instead of sleeping.
  auto closed_pipe = [](scene &s) { make_fifo(s.at("fifo"), 0); };
  auto pipe_kept = [](scene &s) {
    EXPECT_EQ(type_of(s.at("fifo")), S_IFIFO);
    only(s, {"fifo"});
  };
  auto source = [](scene &s) { give(s.at("src"), content); };
  auto source_kept = [](scene &s) { file_is(s.at("src"), content); };
  return {
      {"fifomake_with_fifo_a_directory", {"fifomake"}, dir, ends(0), prints(""), dir_kept},
      {"fifowrite1_with_fifo_a_directory", {"fifowrite1"}, dir, ends(0), prints(""), dir_kept},
      {"fifowrite2_with_fifo_a_directory", {"fifowrite2"}, dir, ends(0), prints(nine_empty_lines()), dir_kept},
      {"fifomake_with_fifo_a_symlink_to_a_file", {"fifomake"}, to_file, ends(0), prints(""), file_kept},
      {"fifowrite1_with_fifo_a_symlink_to_a_file", {"fifowrite1"}, to_file, ends(0), prints(""), file_kept},
      {"fifowrite2_with_fifo_a_symlink_to_a_file",
       {"fifowrite2"},
       to_file,
       ends(0),
       prints(nine_empty_lines()),
       file_kept},
      {"fifomake_with_fifo_a_dangling_symlink", {"fifomake"}, dangling, ends(0), prints(""), dangling_kept},
      {"fifowrite1_with_fifo_a_dangling_symlink", {"fifowrite1"}, dangling, ends(0), prints(""), dangling_kept},
      {"fifowrite1_with_fifo_a_symlink_to_dev_null", {"fifowrite1"}, to_null, ends(0), prints(""), null_kept},
      {"fifowrite2_with_fifo_a_symlink_to_dev_null",
       {"fifowrite2"},
       to_null,
       ends(0),
       prints(nine_empty_lines()),
       null_kept},
      {"fifowrite1_with_fifo_a_symlink_to_a_terminal", {"fifowrite1"}, to_tty, ends(0), prints(""), tty_kept},
      {"fifowrite2_with_fifo_a_symlink_to_a_terminal",
       {"fifowrite2"},
       to_tty,
       ends(0),
       prints(nine_empty_lines()),
       tty_kept},
      {"fifowrite1_with_fifo_an_ordinary_file", {"fifowrite1"}, file, ends(0), prints(""), plain_kept},
      {"fifowrite1_with_a_pipe_it_may_not_open", {"fifowrite1"}, closed_pipe, ends(0), prints(""), pipe_kept},
      {"fifowrite1_with_a_pipe_and_no_reader", {"fifowrite1"}, pipe, sleeps_in(SYS_openat), prints(""), pipe_kept},
      {"fifowrite2_with_a_pipe_and_no_reader", {"fifowrite2"}, pipe, sleeps_in(SYS_openat), prints(""), pipe_kept},

      // A directory opens for reading: it is refused before creat could
      // make or empty the target.
      {"forkcopy_from_a_directory",
       {"forkcopy", "src", "dst"},
       [](scene &s) { make_dir(s.at("src")); },
       ends(1),
       prints(""),
       [](scene &s) {
         dir_is_intact(s.at("src"));
         only(s, {"src"});
       }},
      {"forkcopy_into_dev_full", {"forkcopy", "src", "/dev/full"}, source, ends(1), prints(""), source_kept},
      {"forkcopy_into_a_directory",
       {"forkcopy", "src", "fifo"},
       [](scene &s) {
         // The source is a good one, so only the target can be the reason for the failure.
         give(s.at("src"), content);
         make_dir(s.at("fifo"));
       },
       ends(1),
       prints(""),
       [](scene &s) {
         file_is(s.at("src"), content);
         dir_is_intact(s.at("fifo"));
       }},
      {"forkcopy_from_an_unreadable_file",
       {"forkcopy", "src", "dst"},
       [](scene &s) { give(s.at("src"), content, 0); },
       ends(1),
       prints(""),
       [](scene &s) {
         // Expects mode 0 still on the file: the program must not have changed the permissions to
         // get at the bytes.
         file_is(s.at("src"), content, 0);
         only(s, {"src"});
       }},
      {"forkcopy_into_an_unwritable_file",
       {"forkcopy", "src", "dst"},
       [](scene &s) {
         give(s.at("src"), content);
         // The old target has other bytes and another length than the source, so emptying it,
         // overwriting it or replacing it would each show in the check.
         give(s.at("dst"), data(100, 2), 0444);
       },
       ends(1),
       prints(""),
       [](scene &s) {
         file_is(s.at("src"), content);
         file_is(s.at("dst"), data(100, 2), 0444);
       }},
      {"forkcopy_onto_itself", {"forkcopy", "src", "src"}, source, ends(1), prints(""), source_kept},
      {"forkcopy_onto_itself_through_a_hard_link",
       {"forkcopy", "src", "link"},
       [](scene &s) {
         give(s.at("src"), content);
         // A second name for the same file: the names differ and neither is a symbolic link, yet
         // emptying "link" would empty "src".
         ASSERT_EQ(link(s.at("src").c_str(), s.at("link").c_str()), 0) << strerror(errno);
       },
       ends(1),
       prints(""),
       source_kept},
      {"forkcopy_onto_itself_through_a_symlink",
       {"forkcopy", "src", "link"},
       [](scene &s) {
         // Here the target is the link. Opening it for writing would follow it and empty the
         // source.
         give(s.at("src"), content);
         make_link("src", s.at("link"));
       },
       ends(1),
       prints(""),
       source_kept},
      {"forkcopy_from_itself_through_a_symlink",
       {"forkcopy", "link", "src"},
       [](scene &s) {
         // The other way round: the source is read through the link and the target is the real
         // file, so emptying the target would lose the bytes about to be copied.
         give(s.at("src"), content);
         make_link("src", s.at("link"));
       },
       ends(1),
       prints(""),
       source_kept},
  };
}

// Semaphore sets under the key, of other sizes and owners.
std::vector<row> semaphore_sets() {
  // Returns a setup that makes a set of n semaphores holding v. v must have n values, as
  // set_values relies on it. The owner is looked up when the setup runs, not when the table is
  // built.
  auto set_of = [](int n, const std::vector<int> &v, int mode = 0600, bool foreign = false) {
    // Captured by value: v is often a temporary in the table and is gone when the row runs.
    return [n, v, mode, foreign](scene &s) {
      s.id = lab::make_sem(n, mode, foreign ? other() : lab::user());
      set_values(s.id, v);
    };
  };
  // Still there, with the owner and mode it had, holding `v`.
  auto set_is = [](const std::vector<int> &v, int mode = 0600, bool foreign = false) {
    return [v, mode, foreign](scene &s) {
      // Stops here if the set under the key is another one, since the checks below would then
      // describe the wrong set.
      ASSERT_EQ(lab::sem_id(), s.id);
      auto ds = lab::sem_stat(s.id);
      EXPECT_EQ(ds.sem_perm.uid, foreign ? other() : lab::user());
      EXPECT_EQ(ds.sem_perm.mode & 0777, static_cast<unsigned>(mode));
      EXPECT_EQ(sem_values(), v);
    };
  };
  // Parentheses matter: this is 250 ones, while braces would make a list of the two numbers 250
  // and 1.
  std::vector<int> ones250(250, 1);
  // The numbers follow from what the programs do. gate1 sets the values to 1 and adds 1, 2 and 3
  // to the first three, giving 2, 3, 4; once it is killed they are back at 1. gate2 waits while
  // the first semaphore is 0, so on the set 0, 5, 6, 7, 8 it prints one line and sleeps.
  std::vector<row> rows = {
      // Fewer than three: semget fails, every call after it too.
      {"gate1_with_a_set_of_1", {"gate1"}, set_of(1, {7}), ends(0), prints(gate1_zeros()), set_is({7})},
      {"gate2_with_a_set_of_1", {"gate2"}, set_of(1, {7}), ends(0), prints(gate2_lines(0, 0, 0, 0, 0, 0)), set_is({7})},
      // More: gate1 sets every one to 1; killed in its wait, the kernel
      // undoes its raise.
      {"gate1_with_a_set_of_5",
       {"gate1"},
       set_of(5, {9, 8, 7, 6, 5}),
       sleeps_in(SYS_semtimedop),
       prints(gate1_lines(1, 1, 1, 2, 3, 4)),
       set_is({1, 1, 1, 1, 1})},
      {"gate1_with_a_set_of_250",
       {"gate1"},
       set_of(250, counting(250, 9)),
       sleeps_in(SYS_semtimedop),
       prints(gate1_lines(1, 1, 1, 2, 3, 4)),
       set_is(ones250)},
      {"gate2_with_a_set_of_5_at_zero",
       {"gate2"},
       set_of(5, {0, 5, 6, 7, 8}),
       sleeps_in(SYS_semtimedop),
       prints(values("gate2: Значения семафоров ", 0, 5, 6)),
       set_is({0, 5, 6, 7, 8})},
      // Lowered and given back: the other 249 stay as they were.
      {"gate2_with_a_set_of_250",
       {"gate2"},
       set_of(250, counting(250, 2)),
       ends(0),
       prints(gate2_lines(2, 3, 4, 0, 3, 4)),
       set_is(counting(250, 2))},
  };
  // 0600 shuts the programs' user out of a set owned by someone else, while 0666 and 0777 let it
  // in. That is why the expected results split in two.
  for (int mode : {0600, 0666, 0777}) {
    if (mode == 0600) {
      rows.push_back({"gate1_with_another_users_set_0600",
                      {"gate1"},
                      set_of(3, {5, 6, 7}, mode, true),
                      ends(0),
                      prints(gate1_zeros()),
                      set_is({5, 6, 7}, mode, true),
                      true});
      rows.push_back({"gate2_with_another_users_set_0600",
                      {"gate2"},
                      set_of(3, {5, 6, 7}, mode, true),
                      ends(0),
                      prints(gate2_lines(0, 0, 0, 0, 0, 0)),
                      set_is({5, 6, 7}, mode, true),
                      true});
    } else {
      // Granted to all: used as gate1's own, though it cannot remove it.
      rows.push_back({"gate1_with_another_users_set_" + octal(mode),
                      {"gate1"},
                      set_of(3, {5, 6, 7}, mode, true),
                      sleeps_in(SYS_semtimedop),
                      prints(gate1_lines(1, 1, 1, 2, 3, 4)),
                      set_is({1, 1, 1}, mode, true),
                      true});
      // Starts from 2, 3, 4, the values gate1 leaves while it waits. gate2 lowers the first by 2
      // to 0, prints that, and ends with all three as they were.
      rows.push_back({"gate2_with_another_users_set_" + octal(mode),
                      {"gate2"},
                      set_of(3, {2, 3, 4}, mode, true),
                      ends(0),
                      prints(gate2_lines(2, 3, 4, 0, 3, 4)),
                      set_is({2, 3, 4}, mode, true),
                      true});
    }
  }
  return rows;
}

// seg_size is 65536 ints and small is 8192. seg2 accepts a segment of small bytes but not one of
// kib4, and seg1 refuses kib4 as well.
constexpr size_t seg_size = 262144, kib4 = 4096, gib = size_t{1} << 30, small = 32768;

std::vector<row> segments() {
  // Without words the segment keeps the zeros the kernel gives it, which for a listing means an
  // empty list.
  auto segment = [](size_t size, const std::vector<int> &words = {}, int mode = 0600, bool foreign = false) {
    return [size, words, mode, foreign](scene &s) {
      s.id = lab::make_shm(size, mode, foreign ? other() : lab::user());
      if (!words.empty())
        fill(s.id, words);
    };
  };
  // Id, size and owner are compared every time, the contents only if words are given. Rows where
  // seg1 stores into the segment leave them out, as words 0 and 1 change there.
  auto kept = [](size_t size, const std::vector<int> &words = {}, bool foreign = false) {
    return [size, words, foreign](scene &s) {
      segment_is(s.id, size, foreign ? other() : lab::user());
      if (!words.empty()) {
        EXPECT_EQ(words_of(s.id, words.size()), words);
      }
    };
  };
  // The values 1 to 65536 with no zero among them, so a listing has to stop at the segment's end
  // and not at a zero.
  auto full = counting(seg_size / 4, 1);
  auto full_small = counting(small / 4, 1);
  // seg1 stores its pid and 10 over words 0 and 1, and lists to the end.
  auto seg1_over = [](const std::vector<int> &w) {
    return [w](scene &, lab::proc &p) {
      // One line for the addresses and one for each word: 65537 for a full segment. Waiting for
      // them all keeps the comparison from starting on half the output.
      p.wait_lines(static_cast<int>(w.size()) + 1);
      auto words = w;
      // Set here and not in the table, because the pid is known only once the program runs. It
      // goes into a copy, as w is const inside the lambda.
      words[0] = p.pid;
      words[1] = 10;
      seg1_printed(p.out(), words);
    };
  };
  auto seg1_new = [](scene &, lab::proc &p) {
    p.wait_lines(3);
    seg1_printed(p.out(), {p.pid, 10});
  };
  // The segment is all zeros, so the address line is the whole output. The empty list makes any
  // further line a failure.
  auto seg2_line1 = [](scene &, lab::proc &p) {
    p.wait_lines(1);
    seg2_printed(p.out(), {});
  };
  // A segment whose word 0 names a bystander of the programs' user: seg2
  // lists every word and never hangs up on it, as the bystander has not
  // attached the segment.
  auto naming = [](size_t size, int mode, bool foreign) {
    return [size, mode, foreign](scene &s) {
      s.id = lab::make_shm(size, mode, foreign ? other() : lab::user());
      auto w = counting(size / 4, 1);
      // The bystander has to be started before the segment is filled, since its pid is part of the
      // contents.
      w[0] = bystander(s).pid;
      fill(s.id, w);
    };
  };
  // Builds the list that naming() wrote, for segments of small bytes only. The program has ended
  // by now, so there is no wait for lines.
  auto lists_all = [](scene &s, lab::proc &p) {
    auto w = counting(small / 4, 1);
    w[0] = s.bystanders.at(0).pid;
    seg2_printed(p.out(), w);
  };
  auto spared = [](scene &s) {
    EXPECT_TRUE(lab::alive(s.bystanders.at(0).pid)) << "seg2 signalled a process named by another user's segment";
    // No attachment is left: the test detached after filling the segment, and seg2's went when it
    // ended.
    EXPECT_EQ(lab::shm_stat(s.id).shm_nattch, 0u);
  };
  // Word 0 of its own segment below 1: kill() would reach a process group,
  // or with -1 every process of the user. seg2 lists the word and sends
  // nothing.
  auto below_one = [](bool all) {
    return [all](scene &s) {
      s.id = lab::make_shm(small, 0600, lab::user());
      // The 0 in the second word ends seg2's list after one line. Without all, the bystander is
      // started within this expression and its negated pid is stored.
      fill(s.id, {all ? -1 : -bystander(s).pid, 0});
      // With -1 no bystander was needed for the contents, so one is started here. nobody_hit looks
      // at element 0 in both cases.
      if (all)
        bystander(s);
    };
  };
  // The word is read back from the segment, since the scene does not keep it. If attaching fails
  // the list is empty and at() throws, which fails the row.
  auto lists_below_one = [](scene &s, lab::proc &p) { seg2_printed(p.out(), {words_of(s.id, 1).at(0)}); };
  auto nobody_hit = [](scene &s) {
    EXPECT_TRUE(lab::alive(s.bystanders.at(0).pid)) << "seg2 signalled a process group";
  };
  // A segment smaller than the size asked for makes shmget fail with EINVAL. seg1 reports that and
  // ends, while seg2 goes on polling, so the same segment gives two different outcomes.
  std::vector<row> rows = {
      {"seg1_with_a_segment_of_4k",
       {"seg1"},
       segment(kib4, counting(1024, 5)),
       ends(1),
       complains("seg1: shmget: " + std::string(strerror(EINVAL)) + "\n"),
       kept(kib4, counting(1024, 5))},
      {"seg2_with_a_segment_of_4k",
       {"seg2"},
       segment(kib4, counting(1024, 5)),
       spins(),
       prints(""),
       kept(kib4, counting(1024, 5))},
      // Pages are not touched until written: seg1 writes two words and stops
      // its list at the first zero.
      {"seg1_with_a_segment_of_1g", {"seg1"}, segment(gib), sleeps_in(SYS_rt_sigsuspend), seg1_new, kept(gib)},
      {"seg2_with_a_segment_of_1g", {"seg2"}, segment(gib), spins(), seg2_line1, kept(gib)},
      {"seg1_with_a_segment_of_nonzero_words",
       {"seg1"},
       segment(seg_size, full),
       sleeps_in(SYS_rt_sigsuspend),
       seg1_over(full),
       [](scene &s) {
         auto w = words_of(s.id, seg_size / 4);
         // words_of returns an empty list if it cannot attach, and begin() + 2 below would then
         // lie past the end.
         ASSERT_EQ(w.size(), seg_size / 4);
         // Skips the two words seg1 overwrote. The other 65534 must still run from 3 to 65536.
         EXPECT_EQ(std::vector<int>(w.begin() + 2, w.end()), counting(seg_size / 4 - 2, 3));
       }},
      {"seg2_with_minus_a_group_in_word_0", {"seg2"}, below_one(false), ends(0), lists_below_one, nobody_hit},
      {"seg2_with_minus_1_in_word_0", {"seg2"}, below_one(true), ends(0), lists_below_one, nobody_hit},
      {"seg2_with_its_own_segment_of_nonzero_words",
       {"seg2"},
       naming(small, 0600, false),
       ends(0),
       lists_all,
       [](scene &s) {
         EXPECT_TRUE(lab::alive(s.bystanders.at(0).pid)) << "seg2 signalled a process without the segment";
         // The contents are worked out again from the rule naming() used, which shows that seg2
         // read the segment without changing it.
         auto w = counting(small / 4, 1);
         w[0] = s.bystanders.at(0).pid;
         EXPECT_EQ(words_of(s.id, small / 4), w);
       }},
      {"seg1_with_another_users_segment_0600",
       {"seg1"},
       segment(seg_size, {}, 0600, true),
       ends(1),
       complains("seg1: shmget: " + std::string(strerror(EACCES)) + "\n"),
       kept(seg_size, {}, true),
       true},
      {"seg2_with_another_users_segment_0600",
       {"seg2"},
       segment(small, full_small, 0600, true),
       spins(),
       prints(""),
       kept(small, full_small, true),
       true},
  };
  for (int mode : {0666, 0777}) {
    std::string m = octal(mode);
    // Write access for all lets seg1 store its two words in a segment it does not own, so the
    // output is that of a new one. The owner and size must stay.
    rows.push_back({"seg1_with_another_users_segment_" + m,
                    {"seg1"},
                    segment(seg_size, {}, mode, true),
                    sleeps_in(SYS_rt_sigsuspend),
                    seg1_new,
                    kept(seg_size, {}, true),
                    true});
    rows.push_back({"seg2_with_another_users_segment_" + m,
                    {"seg2"},
                    naming(small, mode, true),
                    ends(0),
                    lists_all,
                    spared,
                    true});
  }
  return rows;
}

std::vector<row> queues() {
  auto queue = [](int mode = 0600, bool foreign = false) {
    // Makes an empty queue and keeps its id for holds().
    return [mode, foreign](scene &s) { s.id = lab::make_msg(mode, foreign ? other() : lab::user()); };
  };
  // A queue full to its byte limit with messages that are not requests.
  auto full = [](scene &s) {
    s.id = lab::make_msg(0600, lab::user());
    // Neither program takes type 7: the server goes on waiting for a request, and the client
    // cannot add one. At least one message must have gone in, or the row would prove nothing.
    EXPECT_GT(fill_queue(s.id, /* type */ 7, 4096, 12345), 0);
  };
  auto full_kept = [](scene &s) {
    auto ds = lab::msg_stat(s.id);
    // Holds when the queue's limit is a multiple of 4096, so that whole messages fill it exactly:
    // with 16384 bytes, four messages and no room left.
    EXPECT_EQ(ds.msg_cbytes, ds.msg_qbytes);
    EXPECT_EQ(ds.msg_qnum, ds.msg_qbytes / 4096);
  };
  // Oversized requests from pid 1: taken and dropped, never answered.
  auto garbage = [](scene &s) {
    s.id = lab::make_msg(0600, lab::user());
    // Type 1 is the one the server takes. holds(0) afterwards shows that it emptied the queue, and
    // no output shows that it answered none of it.
    EXPECT_GT(fill_queue(s.id, /* type */ 1, 4096, 1), 0);
  };
  // n is the number of messages expected in the queue after the program ended or was killed. The
  // id is compared first, so that a queue made anew does not pass.
  auto holds = [](unsigned long n, bool foreign = false) {
    return [n, foreign](scene &s) {
      ASSERT_EQ(lab::msg_id(), s.id);
      auto ds = lab::msg_stat(s.id);
      EXPECT_EQ(ds.msg_qnum, n);
      EXPECT_EQ(ds.msg_perm.uid, foreign ? other() : lab::user());
    };
  };
  auto own_pid = [](scene &, lab::proc &p) { EXPECT_TRUE(lab::same_bytes(said(p.pid), p.out())); };
  std::vector<row> rows = {
      {"qclient_with_a_full_queue", {"qclient"}, full, sleeps_in(SYS_msgsnd), prints(""), full_kept},
      {"qserver_with_a_full_queue_of_other_messages", {"qserver"}, full, sleeps_in(SYS_msgrcv), prints(""), full_kept},
      {"qserver_with_a_full_queue_of_requests_from_pid_1",
       {"qserver"},
       garbage,
       sleeps_in(SYS_msgrcv),
       prints(""),
       holds(0)},
      {"qclient_with_another_users_queue_0600", {"qclient"}, queue(0600, true), ends(0), own_pid, holds(0, true), true},
      {"qserver_with_another_users_queue_0600",
       {"qserver"},
       queue(0600, true),
       ends(1),
       complains("qserver: msgget: " + std::string(strerror(EACCES)) + "\n"),
       holds(0, true),
       true},
  };
  for (int mode : {0666, 0777}) {
    std::string m = octal(mode);
    // The queue is open to the client, so it sends its request and sleeps waiting for an answer.
    // No server takes the request, hence the one message left after the kill.
    rows.push_back({"qclient_with_another_users_queue_" + m,
                    {"qclient"},
                    queue(mode, true),
                    sleeps_in(SYS_msgrcv),
                    prints(""),
                    holds(1, true),
                    true});
    rows.push_back({"qserver_with_another_users_queue_" + m,
                    {"qserver"},
                    queue(mode, true),
                    sleeps_in(SYS_msgrcv),
                    prints(""),
                    holds(0, true),
                    true});
  }
  return rows;
}

// Joins the parts into one list, which googletest turns into one test for each row. A new part has
// to be added to the loop here, and its names must not repeat those of another part.
std::vector<row> table() {
  std::vector<row> all;
  for (auto part : {ignored_arguments, argument_forms, launcher_arguments, files, semaphore_sets, segments, queues}) {
    auto rows = part();
    all.insert(all.end(), rows.begin(), rows.end());
  }
  return all;
}

// lab::test brings the fixture, with dir and install(), and WithParamInterface adds GetParam() for
// the row.
class hostile : public lab::test, public ::testing::WithParamInterface<row> {};

TEST_P(hostile, input) {
  const row &r = GetParam();
  // Comes before any setup, so a skipped row has made no files or kernel objects.
  if (r.foreign && !lab::other_user())
    GTEST_SKIP() << "no second unprivileged uid: the tests do not run as root";
  scene s;
  s.dir = dir;
  // runpair looks for its workers by these names in the row's directory. The other programs get no
  // such files, so their directory listings stay exact.
  if (r.argv[0] == "runpair") {
    install("repeat1", "repeat1.out");
    install("repeat2", "repeat2.out");
  }
  // Tested first because calling an empty std::function throws.
  if (r.setup)
    r.setup(s);
  // An ASSERT that fails in a setup or its helpers returns only from there. Without this line the
  // program would run against a scene that is half made.
  ASSERT_FALSE(HasFatalFailure());
  auto p = lab::start({.argv = r.argv});
  switch (r.then.how) {
  case outcome::ends:
    EXPECT_EQ(p.wait(), r.then.st) << lab::show(p.err());
    break;
  case outcome::sleeps:
    // Reading its output meanwhile, so that a full terminal does not hold
    // it up.
    EXPECT_TRUE(lab::eventually([&] {
      p.out();
      // Both must hold at once: asleep, and in the expected call. A program stuck writing its
      // output is asleep too, but in another call.
      return lab::state(p.pid) == 'S' && lab::syscall_of(p.pid) == r.then.call;
    })) << "not asleep in its wait: "
        << lab::state(p.pid) << " " << lab::syscall_of(p.pid);
    // The text after << is evaluated only if the check fails, so wait() is not called on a program
    // that is still running, where it would block.
    EXPECT_FALSE(p.ended()) << p.wait().str();
    break;
  case outcome::spins:
    EXPECT_TRUE(lab::eventually([&] {
      p.out();
      // An early end also stops the polling, so that the failure comes at once from the check
      // below, with the exit status, and not after the full wait.
      return p.ended() || spinning(p.pid);
    })) << "not spinning";
    EXPECT_FALSE(p.ended()) << p.wait().str();
    break;
  }
  // Before the kill, so a waiting program is still alive while its remaining output arrives.
  if (r.output)
    r.output(s, p);
  // A program that was meant to end has been waited for already. The others are killed with their
  // process group, so that after sees what they leave behind: semaphore changes undone and
  // segments detached.
  if (r.then.how != outcome::ends)
    p.kill_group();
  if (r.after)
    r.after(s);
}

// Names each test after its row, so a single one can be picked with a filter on that name.
INSTANTIATE_TEST_SUITE_P(all, hostile, ::testing::ValuesIn(table()), [](const auto &info) { return info.param.name; });

} // namespace
