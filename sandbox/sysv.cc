// The System V objects under a key. See sysv.h.

#include "sysv.h"

#include <stdlib.h>

#include "procfs.h"

namespace sandbox {

namespace {

// Looks up System V objects by two routes and copies what the kernel says of them into plain
// values. sem_set_under and its siblings turn a key into an id and pass it on to sem_set_at and
// the like, which pick fields from an IPC_STAT record. The other route parses the text tables of
// /proc/sysvipc into rows of named columns. No state is kept between calls, so an object can
// vanish between two steps; the step that finds it gone gives an empty result.
owner owner_of(const struct ipc_perm &p) { return {p.uid, p.cuid, p.gid, p.cgid, p.mode & 0777u}; }

// The words of one line, split at blanks.
std::vector<std::string> words_of(const std::string &line) {
  std::vector<std::string> words;
  for (size_t at = 0; (at = line.find_first_not_of(" \t", at)) != std::string::npos;) {
    size_t end = line.find_first_of(" \t", at);
    words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    // After the last word `end` is npos, the next search from there finds nothing, and the loop
    // ends.
    at = end;
  }
  return words;
}

} // namespace

// Size 0 and no IPC_CREAT make this a lookup: an ordinary key with no object gives -1 and ENOENT,
// and an existing set of whatever size matches.
int sem_id(key_t key) { return semget(key, 0, 0); }
int shm_id(key_t key) { return shmget(key, 0, 0); }
int msg_id(key_t key) { return msgget(key, 0); }

std::optional<semid_ds> sem_stat(int id) {
  semid_ds ds{};
  union semun arg;
  arg.buf = &ds;
  // Stopping at a negative id keeps the errno of the failed lookup, which semctl on -1 would
  // replace with EINVAL.
  if (id < 0 || semctl(id, /* semnum */ 0, IPC_STAT, arg) != 0)
    return std::nullopt;
  return ds;
}

std::optional<shmid_ds> shm_stat(int id) {
  shmid_ds ds{};
  if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0)
    return std::nullopt;
  return ds;
}

std::optional<msqid_ds> msg_stat(int id) {
  msqid_ds ds{};
  if (id < 0 || msgctl(id, IPC_STAT, &ds) != 0)
    return std::nullopt;
  return ds;
}

std::vector<int> sem_values(int id) {
  auto ds = sem_stat(id);
  if (!ds)
    return {};
  // GETALL writes one value per semaphore and is told no length, so the array must have sem_nsems
  // entries first.
  std::vector<unsigned short> raw(ds->sem_nsems);
  union semun arg;
  arg.array = raw.data();
  if (semctl(id, /* semnum */ 0, GETALL, arg) != 0)
    return {};
  return {raw.begin(), raw.end()};
}

int sem_zcnt(int id, int semnum) { return semctl(id, semnum, GETZCNT); }
int sem_ncnt(int id, int semnum) { return semctl(id, semnum, GETNCNT); }

std::optional<sem_set> sem_set_at(int id) {
  auto ds = sem_stat(id);
  if (!ds)
    return std::nullopt;
  sem_set s{id, owner_of(ds->sem_perm), sem_values(id)};
  // sem_values asks the kernel again. If the set was removed since the first stat, the list comes
  // back empty, and a half-filled result is refused here.
  if (s.values.size() != ds->sem_nsems)
    return std::nullopt;
  return s;
}

std::optional<shm_segment> shm_segment_at(int id) {
  auto ds = shm_stat(id);
  if (!ds)
    return std::nullopt;
  return shm_segment{id,
                     owner_of(ds->shm_perm),
                     static_cast<size_t>(ds->shm_segsz),
                     static_cast<unsigned long>(ds->shm_nattch),
                     ds->shm_cpid,
                     ds->shm_lpid,
                     (ds->shm_perm.mode & SHM_DEST) != 0};
}

std::optional<msg_queue> msg_queue_at(int id) {
  auto ds = msg_stat(id);
  if (!ds)
    return std::nullopt;
  return msg_queue{id,
                   owner_of(ds->msg_perm),
                   static_cast<unsigned long>(ds->msg_qnum),
                   static_cast<unsigned long>(ds->msg_cbytes),
                   static_cast<unsigned long>(ds->msg_qbytes),
                   ds->msg_lspid,
                   ds->msg_lrpid};
}

std::optional<sem_set> sem_set_under(key_t key) {
  int id = sem_id(key);
  return id < 0 ? std::nullopt : sem_set_at(id);
}

std::optional<shm_segment> shm_segment_under(key_t key) {
  int id = shm_id(key);
  return id < 0 ? std::nullopt : shm_segment_at(id);
}

std::optional<msg_queue> msg_queue_under(key_t key) {
  int id = msg_id(key);
  return id < 0 ? std::nullopt : msg_queue_at(id);
}

std::string sysvipc_row::get(const std::string &name) const {
  for (const auto &[column, value] : columns)
    if (column == name)
      return value;
  return "";
}

long long sysvipc_row::number(const std::string &name) const { return strtoll(get(name).c_str(), nullptr, 10); }

int sysvipc_row::id() const {
  return columns.size() > 1 ? static_cast<int>(strtol(columns[1].second.c_str(), nullptr, 10)) : -1;
}

std::vector<sysvipc_row> sysvipc_rows(const std::string &kind) {
  std::string table = read_file("/proc/sysvipc/" + kind);
  std::vector<std::string> names;
  std::vector<sysvipc_row> rows;
  for (size_t at = 0; at < table.size();) {
    size_t nl = table.find('\n', at);
    std::vector<std::string> words = words_of(table.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    at = nl == std::string::npos ? table.size() : nl + 1;
    if (names.empty()) {
      names = words;
      continue;
    }
    if (words.empty())
      continue;
    sysvipc_row row;
    // Pads a short line with "" and drops surplus words, so a row has the header's columns in the
    // header's order, as id() needs.
    for (size_t c = 0; c < names.size(); c++)
      row.columns.emplace_back(names[c], c < words.size() ? words[c] : "");
    rows.push_back(row);
  }
  return rows;
}

std::optional<sysvipc_row> sysvipc_row_under(const std::string &kind, key_t key) {
  for (const auto &row : sysvipc_rows(kind))
    if (row.get("key") == std::to_string(key))
      return row;
  return std::nullopt;
}

} // namespace sandbox
