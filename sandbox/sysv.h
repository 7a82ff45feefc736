// The System V objects under a key, as typed values: ids, stat records,
// semaphore values and waiter counts, attach counts, /proc/sysvipc rows.
// Each reads the IPC namespace of the calling process. Nothing fails
// loudly: a missing object is -1, nullopt or empty, with errno set.
#pragma once

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lab.h"

namespace sandbox {

// The id under the key, or -1 when there is none.
int sem_id(key_t key = SHARED_KEY);
int shm_id(key_t key = SHARED_KEY);
int msg_id(key_t key = SHARED_KEY);

// IPC_STAT of an id.
std::optional<semid_ds> sem_stat(int id);
std::optional<shmid_ds> shm_stat(int id);
std::optional<msqid_ds> msg_stat(int id);

// Every value of a set (GETALL), empty when it cannot be read.
std::vector<int> sem_values(int id);
// The processes asleep on one semaphore waiting for zero (GETZCNT), or for
// it to grow (GETNCNT); -1 on failure.
int sem_zcnt(int id, int semnum);
int sem_ncnt(int id, int semnum);

// Who owns an object, and its mode.
struct owner {
  uid_t uid = 0, cuid = 0; // the owner, and the creator
  gid_t gid = 0, cgid = 0;
  unsigned mode = 0; // the permission bits
  bool operator==(const owner &) const = default;
};

struct sem_set {
  int id = -1;
  owner perm{};
  std::vector<int> values{};
  bool operator==(const sem_set &) const = default;
};

struct shm_segment {
  int id = -1;
  owner perm{};
  size_t size = 0;
  unsigned long attached = 0;  // shm_nattch
  pid_t creator = 0, last = 0; // shm_cpid, shm_lpid
  bool removed = false;        // marked for removal: it goes with the last detach
  bool operator==(const shm_segment &) const = default;
};

struct msg_queue {
  int id = -1;
  owner perm{};
  unsigned long messages = 0, bytes = 0, max_bytes = 0; // msg_qnum, msg_cbytes, msg_qbytes
  pid_t last_sender = 0, last_receiver = 0;             // msg_lspid, msg_lrpid
  bool operator==(const msg_queue &) const = default;
};

// An object by its id (which outlives its key once removed, for a segment
// still attached), or nullopt when it is gone.
std::optional<sem_set> sem_set_at(int id);
std::optional<shm_segment> shm_segment_at(int id);
std::optional<msg_queue> msg_queue_at(int id);

// The same, found by key.
std::optional<sem_set> sem_set_under(key_t key = SHARED_KEY);
std::optional<shm_segment> shm_segment_under(key_t key = SHARED_KEY);
std::optional<msg_queue> msg_queue_under(key_t key = SHARED_KEY);

// One row of /proc/sysvipc/{sem,shm,msg}: its columns by the names of the
// header line ("key", "shmid", "perms", "uid", "nsems", "nattch", ...).
struct sysvipc_row {
  std::vector<std::pair<std::string, std::string>> columns{};

  // The column's text; "" when there is no such column.
  std::string get(const std::string &name) const;
  long long number(const std::string &name) const; // 0 when absent
  key_t key() const { return static_cast<key_t>(number("key")); }
  // The second column, the id, whatever the kind calls it.
  int id() const;
};
// Every row of the kind ("sem", "shm" or "msg").
std::vector<sysvipc_row> sysvipc_rows(const std::string &kind);
// The row of the object under the key.
std::optional<sysvipc_row> sysvipc_row_under(const std::string &kind, key_t key = SHARED_KEY);

} // namespace sandbox
