#pragma once

// The readings that wait for the broker, kept on disk in one SQLite file (DIR/readings.db, WAL
// journal) so that they survive the program's end, a crash and a power cut, and are delivered
// oldest first later. This is the only place of the program that knows SQL: everything that comes
// from outside reaches SQLite as bound parameters.
//
// Flash wear: the store writes only when readings are appended or removed (each call is one
// transaction and one sync of the WAL), never on a timer; opening an existing file reads it but
// does not write it. A fresh store costs three pages once (the schema, the readings table and
// SQLite's counter of the largest seq), 12 KiB with the default page size of 4 KiB.
//
// Thread use: one thread at a time (the delivery layer owns the store); the connection is opened
// without SQLite's own mutexes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace queue {

struct StoredReading {
  std::uint64_t seq = 0;  // the order readings were made in; unique; oldest = smallest
  std::string topic;
  std::string payload;  // bytes, may hold NULs: stored as a BLOB
};

class ReadingStore {
 public:
  // What a reading counts for max_bytes besides its topic and payload: its seq and SQLite's
  // record and cell headers, rounded up. The file itself is larger than Bytes() by the pages'
  // free space and the WAL.
  static constexpr std::uint64_t kRowOverhead = 32;

  // Opens `dir`/readings.db, creating the file when missing (`dir` itself must exist; it is not
  // created). Errors name the path: `dir` missing, not a directory or not writable, the file in
  // use by another store (it stays locked while open), or a file that cannot be opened as a
  // store even after setting it aside. A damaged file (not a database, corrupt, or failing
  // SQLite's quick check, as a file cut short does) is set aside as
  // readings.db.damaged-<UTC time YYYYMMDDTHHMMSSZ> (with "-2", "-3"... when that name is taken;
  // with its -wal and -shm files), the readings that can still be read from it are copied into a
  // new file, and `warn` is called once with one line naming both files. `warn` may be empty.
  static support::Result<std::unique_ptr<ReadingStore>> Open(
      const std::string& dir, std::uint64_t max_bytes, std::function<void(std::string_view)> warn);

  ~ReadingStore();
  ReadingStore(const ReadingStore&) = delete;
  ReadingStore& operator=(const ReadingStore&) = delete;

  // Stores `batch` in one transaction, then evicts the oldest readings (smallest seq) until
  // Bytes() is at most max_bytes or one reading is left; returns how many this call evicted.
  // Order is by seq, not by the time of the call: a reading put back with its old seq goes back
  // to its place. A reading whose seq is already stored is left as stored. Seqs must be in
  // 1..2^63-1. On an error (a seq out of range, disk full, I/O error) nothing of the batch is
  // stored and the store stays usable.
  support::Result<std::uint64_t> Append(std::span<const StoredReading> batch);

  // Up to `limit` stored readings with seq > `after`, smallest seq first.
  support::Result<std::vector<StoredReading>> Oldest(std::size_t limit, std::uint64_t after = 0);

  // Removes the readings with these seqs (delivered), in one transaction; seqs not stored are
  // ignored. On an error nothing is removed.
  support::Error Remove(std::span<const std::uint64_t> seqs);

  // Readings stored.
  std::uint64_t Count() const { return count_; }
  // Their size as counted for max_bytes: topic + payload + kRowOverhead each.
  std::uint64_t Bytes() const { return bytes_; }
  // 1 + the largest seq ever stored in this file, also when it was removed since (1 for a new
  // file), so numbering goes on across runs.
  std::uint64_t NextSeq() const { return next_seq_; }

 private:
  struct Statements;
  struct Opened;
  ReadingStore(sqlite3* db, std::string path, std::uint64_t max_bytes);

  // Opens `path` as a store; the error of a damaged file says so.
  static Opened OpenFile(const std::string& path, std::uint64_t max_bytes);
  // Copies into this store what can still be read from the damaged file `aside`, oldest first up
  // to its first error, and goes on numbering after its largest seq; returns how many readings
  // were copied.
  std::uint64_t Rescue(const std::string& aside);

  support::Error Prepare();
  support::Error Load();
  support::Error Begin();
  support::Error Commit();
  void Rollback();
  // Finds the oldest readings to evict and deletes them in one statement; adds what it deleted to
  // `evicted`/`freed`.
  support::Error Evict(std::uint64_t count, std::uint64_t bytes, std::uint64_t& evicted,
                       std::uint64_t& freed);
  support::Error SqlError(std::string_view what) const;

  // Constant after construction.
  sqlite3* db_;
  std::string path_;
  std::uint64_t max_bytes_;
  std::unique_ptr<Statements> stmts_;

  // Mirrors of the file's content, kept up to date by every committed transaction.
  std::uint64_t count_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t next_seq_ = 1;
};

}  // namespace queue
