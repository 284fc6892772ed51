#include "queue/reading_store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

namespace queue {

using support::Error;
using support::Result;

namespace {

// SQLite keeps seqs as signed 64-bit rowids; 0 is never a seq (Oldest's `after` starts there).
constexpr std::uint64_t kMaxSeq = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Readings copied per transaction when rows are rescued from a damaged file.
constexpr std::size_t kSalvageChunk = 1000;

// The readings table. seq is the rowid, so that order by seq is the table's own order and needs no
// index. AUTOINCREMENT makes SQLite remember the largest seq ever inserted (in sqlite_sequence,
// updated in the same transaction), so that numbering goes on after every reading was removed.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS readings ("
    "seq INTEGER PRIMARY KEY AUTOINCREMENT, topic BLOB NOT NULL, payload BLOB NOT NULL)";

bool IsDamage(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// The first line of `text`, bounded, for one-line messages.
std::string OneLine(std::string_view text) {
  constexpr std::size_t kMax = 200;
  text = text.substr(0, text.find('\n'));
  if (text.size() > kMax) text = text.substr(0, kMax);
  return std::string(text);
}

// Runs one statement to its end; `first` is the first column of its first row, if any.
struct ExecResult {
  int rc = SQLITE_OK;
  std::string first;
};

ExecResult Exec(sqlite3* db, const char* sql) {
  ExecResult out;
  sqlite3_stmt* stmt = nullptr;
  out.rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (out.rc != SQLITE_OK) return out;
  bool have_first = false;
  while ((out.rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (have_first) continue;
    have_first = true;
    const auto* text = sqlite3_column_text(stmt, 0);
    if (text != nullptr) out.first.assign(reinterpret_cast<const char*>(text),
                                          static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
  }
  if (out.rc == SQLITE_DONE) out.rc = SQLITE_OK;
  sqlite3_finalize(stmt);
  return out;
}

// Resets a statement when the scope ends, so that no statement keeps a read transaction open
// (which would hold back checkpoints) whatever way a function returns.
class ResetOnExit {
 public:
  explicit ResetOnExit(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~ResetOnExit() { sqlite3_reset(stmt_); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

std::string ColumnBytes(sqlite3_stmt* stmt, int col) {
  // The pointer first, then the size, as SQLite asks; an empty blob comes back as a null pointer.
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, col));
  const int size = sqlite3_column_bytes(stmt, col);
  if (data == nullptr || size <= 0) return {};
  return std::string(data, static_cast<std::size_t>(size));
}

std::uint64_t ColumnCount(sqlite3_stmt* stmt, int col) {
  const sqlite3_int64 v = sqlite3_column_int64(stmt, col);
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string UtcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(buf, n);
}

// Renames `path` and its -wal, -shm and -journal files to a new name; returns that name. The WAL
// keeps the suffix after the new name, so that SQLite still reads the two together.
Result<std::string> SetAside(const std::string& path) {
  const std::string base = path + ".damaged-" + UtcStamp();
  std::string aside = base;
  for (int i = 2; Exists(aside); ++i) {
    if (i > 1000) return Error::Format("queue file {}: no free name to set it aside", path);
    aside = base + "-" + std::to_string(i);
  }
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    return Error::Format("queue file {}: setting it aside as {}: {}", path, aside,
                         std::strerror(errno));
  }
  // A leftover journal beside a new file would be applied to it, so none may stay behind.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string from = path + suffix;
    if (!Exists(from)) continue;
    if (std::rename(from.c_str(), (aside + suffix).c_str()) != 0) {
      return Error::Format("queue file {}: setting it aside as {}: {}", from, aside + suffix,
                           std::strerror(errno));
    }
  }
  return aside;
}

}  // namespace

struct ReadingStore::Statements {
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* rollback = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* oldest = nullptr;
  sqlite3_stmt* remove = nullptr;
  sqlite3_stmt* evict_scan = nullptr;
  sqlite3_stmt* evict = nullptr;

  ~Statements() {
    for (sqlite3_stmt* s : {begin, commit, rollback, insert, oldest, remove, evict_scan, evict}) {
      sqlite3_finalize(s);  // a no-op on null
    }
  }
};

ReadingStore::ReadingStore(sqlite3* db, std::string path, std::uint64_t max_bytes)
    : db_(db), path_(std::move(path)), max_bytes_(max_bytes),
      stmts_(std::make_unique<Statements>()) {}

ReadingStore::~ReadingStore() {
  stmts_.reset();
  // The last connection checkpoints the WAL into the file and removes it.
  sqlite3_close_v2(db_);
}

Error ReadingStore::SqlError(std::string_view what) const {
  return Error::Format("queue file {}: {}: {}", path_, what, OneLine(sqlite3_errmsg(db_)));
}

Error ReadingStore::Prepare() {
  const struct {
    sqlite3_stmt** stmt;
    const char* sql;
  } all[] = {
      // IMMEDIATE takes the write lock at once, so a transaction never fails half-way for it.
      {&stmts_->begin, "BEGIN IMMEDIATE"},
      {&stmts_->commit, "COMMIT"},
      {&stmts_->rollback, "ROLLBACK"},
      {&stmts_->insert,
       "INSERT INTO readings (seq, topic, payload) VALUES (?1, ?2, ?3) "
       "ON CONFLICT (seq) DO NOTHING"},
      {&stmts_->oldest,
       "SELECT seq, topic, payload FROM readings WHERE seq > ?1 ORDER BY seq LIMIT ?2"},
      // length() of a BLOB is its size in bytes, read without loading the content.
      {&stmts_->remove,
       "DELETE FROM readings WHERE seq = ?1 RETURNING length(topic) + length(payload)"},
      {&stmts_->evict_scan, "SELECT seq, length(topic) + length(payload) FROM readings ORDER BY seq"},
      {&stmts_->evict, "DELETE FROM readings WHERE seq <= ?1"},
  };
  for (const auto& s : all) {
    if (sqlite3_prepare_v3(db_, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.stmt, nullptr) !=
        SQLITE_OK) {
      return SqlError("preparing statements");
    }
  }
  return {};
}

// Count, size and the next seq from one query.
Error ReadingStore::Load() {
  sqlite3_stmt* stmt = nullptr;
  const char* sql =
      "SELECT count(*), coalesce(sum(length(topic) + length(payload)), 0), "
      "coalesce(max(seq), 0), "
      "coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'readings'), 0) FROM readings";
  if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) return SqlError("reading");
  const int rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW) {
    Error err = SqlError("reading");
    sqlite3_finalize(stmt);
    return err;
  }
  count_ = ColumnCount(stmt, 0);
  bytes_ = ColumnCount(stmt, 1) + count_ * kRowOverhead;
  next_seq_ = std::max(ColumnCount(stmt, 2), ColumnCount(stmt, 3)) + 1;
  sqlite3_finalize(stmt);
  return {};
}

Error ReadingStore::Begin() {
  ResetOnExit reset(stmts_->begin);
  if (sqlite3_step(stmts_->begin) != SQLITE_DONE) return SqlError("starting a transaction");
  return {};
}

Error ReadingStore::Commit() {
  ResetOnExit reset(stmts_->commit);
  if (sqlite3_step(stmts_->commit) != SQLITE_DONE) return SqlError("committing");
  return {};
}

void ReadingStore::Rollback() {
  // Some errors (a full disk, I/O errors) make SQLite roll back by itself.
  if (sqlite3_get_autocommit(db_) != 0) return;
  ResetOnExit reset(stmts_->rollback);
  sqlite3_step(stmts_->rollback);
}

Result<std::uint64_t> ReadingStore::Append(std::span<const StoredReading> batch) {
  if (batch.empty()) return std::uint64_t{0};
  for (const auto& r : batch) {
    if (r.seq == 0 || r.seq > kMaxSeq) {
      return Error::Format("queue file {}: seq {} out of range", path_, r.seq);
    }
  }
  if (Error err = Begin()) return err;
  std::uint64_t count = count_;
  std::uint64_t bytes = bytes_;
  std::uint64_t top = 0;
  for (const auto& r : batch) {
    sqlite3_stmt* s = stmts_->insert;
    ResetOnExit reset(s);
    // std::string::data() is never null, so an empty topic or payload is an empty BLOB, not NULL.
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(r.seq));
    sqlite3_bind_blob64(s, 2, r.topic.data(), r.topic.size(), SQLITE_STATIC);
    sqlite3_bind_blob64(s, 3, r.payload.data(), r.payload.size(), SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_DONE) {
      Error err = SqlError("storing readings");
      Rollback();
      return err;
    }
    if (sqlite3_changes(db_) == 1) {
      ++count;
      bytes += r.topic.size() + r.payload.size() + kRowOverhead;
    }
    top = std::max(top, r.seq);
  }
  std::uint64_t evicted = 0;
  std::uint64_t freed = 0;
  if (Error err = Evict(count, bytes, evicted, freed)) {
    Rollback();
    return err;
  }
  if (Error err = Commit()) {
    Rollback();
    return err;
  }
  count_ = count - evicted;
  bytes_ = bytes - freed;
  next_seq_ = std::max(next_seq_, top + 1);
  return evicted;
}

Error ReadingStore::Evict(std::uint64_t count, std::uint64_t bytes, std::uint64_t& evicted,
                          std::uint64_t& freed) {
  // Find the newest seq that has to go, reading sizes oldest first; the newest reading stays even
  // when it alone is larger than the bound.
  std::uint64_t n = 0;
  std::uint64_t f = 0;
  sqlite3_int64 cut = 0;
  {
    sqlite3_stmt* s = stmts_->evict_scan;
    ResetOnExit reset(s);
    while (bytes - f > max_bytes_ && count - n > 1) {
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return SqlError("evicting readings");
      cut = sqlite3_column_int64(s, 0);
      f += ColumnCount(s, 1) + kRowOverhead;
      ++n;
    }
  }
  if (n == 0) return {};
  sqlite3_stmt* s = stmts_->evict;
  ResetOnExit reset(s);
  sqlite3_bind_int64(s, 1, cut);
  if (sqlite3_step(s) != SQLITE_DONE) return SqlError("evicting readings");
  if (static_cast<std::uint64_t>(sqlite3_changes64(db_)) != n) {
    return Error::Format("queue file {}: evicting readings: {} deleted where {} were counted",
                         path_, sqlite3_changes64(db_), n);
  }
  evicted += n;
  freed += f;
  return {};
}

Result<std::vector<StoredReading>> ReadingStore::Oldest(std::size_t limit, std::uint64_t after) {
  std::vector<StoredReading> out;
  if (limit == 0 || after >= kMaxSeq) return out;
  const std::size_t capped = std::min<std::size_t>(limit, INT_MAX);
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(capped, count_)));
  sqlite3_stmt* s = stmts_->oldest;
  ResetOnExit reset(s);
  sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(after));
  sqlite3_bind_int(s, 2, static_cast<int>(capped));
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    StoredReading r;
    r.seq = ColumnCount(s, 0);
    r.topic = ColumnBytes(s, 1);
    r.payload = ColumnBytes(s, 2);
    out.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) return SqlError("reading readings");
  return out;
}

Error ReadingStore::Remove(std::span<const std::uint64_t> seqs) {
  if (seqs.empty()) return {};
  if (Error err = Begin()) return err;
  std::uint64_t n = 0;
  std::uint64_t f = 0;
  for (const std::uint64_t seq : seqs) {
    if (seq == 0 || seq > kMaxSeq) continue;  // never stored
    sqlite3_stmt* s = stmts_->remove;
    ResetOnExit reset(s);
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(seq));
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      ++n;
      f += ColumnCount(s, 0) + kRowOverhead;
    }
    if (rc != SQLITE_DONE) {
      Error err = SqlError("removing readings");
      Rollback();
      return err;
    }
  }
  if (Error err = Commit()) {
    Rollback();
    return err;
  }
  count_ -= n;
  bytes_ -= f;
  return {};
}

// What opening one file gave: a store, or an error and whether it comes from a damaged file.
struct ReadingStore::Opened {
  std::unique_ptr<ReadingStore> store;
  Error err;
  bool damaged = false;
  std::string reason;  // SQLite's words for the damage
};

ReadingStore::Opened ReadingStore::OpenFile(const std::string& path, std::uint64_t max_bytes) {
  Opened out;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    out.err = Error::Format("queue file {}: {}", path,
                            db != nullptr ? OneLine(sqlite3_errmsg(db)) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return out;
  }
  // Ends the attempt with the error of the last call on `db`, or with `reason` when given.
  const auto fail = [&](std::string_view what, int code, std::string reason = {}) {
    out.damaged = IsDamage(code);
    out.reason = reason.empty() ? OneLine(sqlite3_errmsg(db)) : OneLine(reason);
    if ((code & 0xff) == SQLITE_BUSY) out.reason = "in use by another program (" + out.reason + ")";
    out.err = Error::Format("queue file {}: {}: {}", path, what, out.reason);
    sqlite3_close_v2(db);
    return std::move(out);
  };
  // Exclusive locking, set before the file is first read: SQLite keeps the WAL index in memory
  // instead of in a shared-memory file beside the database (which the kernel would write back to
  // the medium after every transaction), and a second program given the same directory is
  // refused instead of delivering the same readings twice.
  if (const ExecResult r = Exec(db, "PRAGMA locking_mode = EXCLUSIVE"); r.rc != SQLITE_OK) {
    return fail("opening", r.rc);
  }
  // WAL: a commit appends to one file and syncs it once. Setting it on a file already in WAL
  // mode writes nothing.
  if (const ExecResult r = Exec(db, "PRAGMA journal_mode = WAL"); r.rc != SQLITE_OK) {
    return fail("opening", r.rc);
  } else if (r.first != "wal") {
    return fail("opening", SQLITE_OK, "cannot use a write-ahead log, journal mode is " + r.first);
  }
  // In WAL mode synchronous=NORMAL syncs the WAL only at checkpoints: a transaction committed
  // since the last one survives a crash of the program but may be lost in a power cut. FULL
  // syncs the WAL at every commit, so what Append and Remove returned success for is on the
  // medium. The cost is one sync per transaction, which is why readings come in batches.
  if (const ExecResult r = Exec(db, "PRAGMA synchronous = FULL"); r.rc != SQLITE_OK) {
    return fail("opening", r.rc);
  }
  // Reads every page once (no writes): a file cut short or with an overwritten page shows here,
  // not at a later Append.
  if (const ExecResult r = Exec(db, "PRAGMA quick_check"); r.rc != SQLITE_OK) {
    return fail("checking", r.rc);
  } else if (r.first != "ok") {
    return fail("checking", SQLITE_CORRUPT, r.first);
  }
  if (const ExecResult r = Exec(db, kCreateTable); r.rc != SQLITE_OK) {
    return fail("creating the readings table", r.rc);
  }
  out.store.reset(new ReadingStore(db, path, max_bytes));
  if (out.err = out.store->Prepare(); !out.err) out.err = out.store->Load();
  if (out.err) {
    out.damaged = IsDamage(sqlite3_extended_errcode(db));
    out.reason = OneLine(sqlite3_errmsg(db));
    out.store.reset();  // closes db
  }
  return out;
}

std::uint64_t ReadingStore::Rescue(const std::string& aside) {
  std::uint64_t rescued = 0;
  std::uint64_t high = 0;
  sqlite3* old = nullptr;
  // Read-only, so that the set-aside file stays as it was found.
  if (sqlite3_open_v2(aside.c_str(), &old, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) ==
      SQLITE_OK) {
    // SQLite refuses a file shorter than its header says as a whole, unless the schema is
    // writable: then it reads the pages that are there. The connection is read-only all the same.
    Exec(old, "PRAGMA writable_schema = ON");
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(old, "SELECT seq, topic, payload FROM readings ORDER BY seq", -1, &s,
                           nullptr) == SQLITE_OK) {
      std::vector<StoredReading> chunk;
      bool more = true;
      while (more) {
        more = sqlite3_step(s) == SQLITE_ROW;
        if (more) {
          StoredReading r;
          const sqlite3_int64 seq = sqlite3_column_int64(s, 0);
          r.seq = seq > 0 ? static_cast<std::uint64_t>(seq) : 0;
          r.topic = ColumnBytes(s, 1);
          r.payload = ColumnBytes(s, 2);
          if (r.seq != 0) chunk.push_back(std::move(r));
        }
        if (chunk.size() == kSalvageChunk || (!more && !chunk.empty())) {
          if (Append(chunk)) {
            rescued += chunk.size();
          } else {
            more = false;
          }
          chunk.clear();
        }
      }
      sqlite3_finalize(s);
    }
    if (sqlite3_prepare_v2(old, "SELECT seq FROM sqlite_sequence WHERE name = 'readings'", -1, &s,
                           nullptr) == SQLITE_OK) {
      if (sqlite3_step(s) == SQLITE_ROW) high = ColumnCount(s, 0);
      sqlite3_finalize(s);
    }
  }
  sqlite3_close_v2(old);  // also after a failed open

  // Numbering goes on after the largest seq the damaged file knew of, where it still tells.
  // After the copy sqlite_sequence has a row for the table exactly when a reading was copied.
  if (high >= next_seq_ && high <= kMaxSeq) {
    const char* sql = rescued > 0
                          ? "UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'readings'"
                          : "INSERT INTO sqlite_sequence (name, seq) VALUES ('readings', ?1)";
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) == SQLITE_OK) {
      sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(high));
      if (sqlite3_step(s) == SQLITE_DONE) next_seq_ = high + 1;
      sqlite3_finalize(s);
    }
  }
  return rescued;
}

Result<std::unique_ptr<ReadingStore>> ReadingStore::Open(
    const std::string& dir, std::uint64_t max_bytes, std::function<void(std::string_view)> warn) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return Error::Format("queue directory {}: {}", dir, std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return Error::Format("queue directory {}: not a directory", dir);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return Error::Format("queue directory {}: not writable: {}", dir, std::strerror(errno));
  }
  std::string base = dir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string path = (base == "/" ? "" : base) + "/readings.db";

  Opened first = OpenFile(path, max_bytes);
  if (!first.err) return std::move(first.store);
  if (!first.damaged) return first.err;

  Result<std::string> aside = SetAside(path);
  if (!aside) return aside.error();
  Opened fresh = OpenFile(path, max_bytes);
  if (fresh.err) return fresh.err;
  const std::uint64_t rescued = fresh.store->Rescue(*aside);
  if (warn) {
    warn(fmt::format("queue file {} is damaged ({}): set aside as {}, {} readings rescued", path,
                     first.reason, *aside, rescued));
  }
  return std::move(fresh.store);
}

}  // namespace queue
