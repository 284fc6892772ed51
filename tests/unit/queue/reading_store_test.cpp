#include "queue/reading_store.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace queue {
namespace {

namespace fs = std::filesystem;

StoredReading Reading(std::uint64_t seq, std::string payload = "p") {
  return {seq, "zarn/sensor/" + std::to_string(seq), std::move(payload)};
}

std::uint64_t Size(const StoredReading& r) {
  return r.topic.size() + r.payload.size() + ReadingStore::kRowOverhead;
}

std::vector<std::uint64_t> Seqs(const std::vector<StoredReading>& rs) {
  std::vector<std::uint64_t> out;
  for (const auto& r : rs) out.push_back(r.seq);
  return out;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The name "readings.db.damaged-YYYYMMDDTHHMMSSZ" in `line`, or "".
std::string AsideName(const std::string& line) {
  const std::string prefix = "readings.db.damaged-";
  const std::string stamp = "ddddddddTddddddZ";  // d: a digit
  const auto at = line.find(prefix);
  if (at == std::string::npos) return "";
  const std::string name = line.substr(at, prefix.size() + stamp.size());
  if (name.size() != prefix.size() + stamp.size()) return "";
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const char c = name[prefix.size() + i];
    if (stamp[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != stamp[i]) return "";
  }
  return name;
}

// A fresh directory per test, removed afterwards.
class ReadingStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "reading-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }

  std::unique_ptr<ReadingStore> MustOpen(std::uint64_t max_bytes = 1'000'000) {
    auto store = ReadingStore::Open(dir_.string(), max_bytes,
                                    [this](std::string_view line) { warnings_.emplace_back(line); });
    EXPECT_TRUE(store) << store.error().Text();
    return store ? std::move(store.value()) : nullptr;
  }

  fs::path db() const { return dir_ / "readings.db"; }

  fs::path dir_;
  std::vector<std::string> warnings_;
};

TEST_F(ReadingStoreTest, OrderIsBySeqAlsoForReadingsPutBack) {
  auto store = MustOpen();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Count(), 0u);
  EXPECT_EQ(store->NextSeq(), 1u);

  std::string binary("a\0b\0", 4);
  const std::vector<StoredReading> first = {Reading(5), Reading(6, binary), Reading(7, "")};
  ASSERT_EQ(store->Append(first).value(), 0u);
  ASSERT_EQ(store->Append(std::vector{Reading(9)}).value(), 0u);
  // The delivery layer puts back what it had taken out, with the old seqs.
  ASSERT_EQ(store->Append(std::vector{Reading(3), Reading(8)}).value(), 0u);
  // A seq that is still stored is not stored twice.
  ASSERT_EQ(store->Append(std::vector{Reading(6, "other")}).value(), 0u);

  auto all = store->Oldest(100);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(Seqs(*all), (std::vector<std::uint64_t>{3, 5, 6, 7, 8, 9}));
  EXPECT_EQ((*all)[2].payload, binary);
  EXPECT_EQ((*all)[2].topic, "zarn/sensor/6");
  EXPECT_EQ((*all)[3].payload, "");
  EXPECT_EQ(store->Count(), 6u);
  std::uint64_t bytes = 0;
  for (const auto& r : *all) bytes += Size(r);
  EXPECT_EQ(store->Bytes(), bytes);
  EXPECT_EQ(store->NextSeq(), 10u);

  EXPECT_EQ(Seqs(store->Oldest(2, 5).value()), (std::vector<std::uint64_t>{6, 7}));
  EXPECT_TRUE(store->Oldest(0).value().empty());
  EXPECT_TRUE(store->Oldest(10, 9).value().empty());
  EXPECT_TRUE(store->Oldest(10, UINT64_MAX).value().empty());

  // Seqs not stored (and 0, which never is) are ignored.
  const std::vector<std::uint64_t> gone = {3, 7, 42, 0, UINT64_MAX};
  ASSERT_FALSE(store->Remove(gone));
  EXPECT_EQ(Seqs(store->Oldest(100).value()), (std::vector<std::uint64_t>{5, 6, 8, 9}));
  EXPECT_EQ(store->Count(), 4u);
  EXPECT_EQ(store->Bytes(), bytes - Size(Reading(3)) - Size(Reading(7, "")));

  // Seqs SQLite cannot hold are refused, and nothing of their batch is stored.
  for (std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{1} << 63}) {
    auto r = store->Append(std::vector{Reading(20), Reading(bad)});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("out of range"), std::string::npos) << r.error().Text();
  }
  EXPECT_EQ(store->Count(), 4u);
  EXPECT_EQ(store->NextSeq(), 10u);
}

TEST_F(ReadingStoreTest, EvictionAtTheBoundKeepsTheNewest) {
  const std::uint64_t one = Size(Reading(1));
  auto store = MustOpen(5 * one);
  ASSERT_TRUE(store);
  ASSERT_EQ(store->Append(std::vector{Reading(1), Reading(2), Reading(3)}).value(), 0u);
  ASSERT_EQ(store->Append(std::vector{Reading(4), Reading(5)}).value(), 0u);  // exactly full
  auto evicted = store->Append(std::vector{Reading(6), Reading(7)});
  ASSERT_TRUE(evicted) << evicted.error().Text();
  EXPECT_EQ(*evicted, 2u);
  EXPECT_EQ(Seqs(store->Oldest(100).value()), (std::vector<std::uint64_t>{3, 4, 5, 6, 7}));
  EXPECT_EQ(store->Count(), 5u);
  EXPECT_EQ(store->Bytes(), 5 * one);

  // A put-back older than everything stored is the first to go.
  EXPECT_EQ(store->Append(std::vector{Reading(2)}).value(), 1u);
  EXPECT_EQ(Seqs(store->Oldest(100).value()), (std::vector<std::uint64_t>{3, 4, 5, 6, 7}));

  // A reading larger than the bound alone is still stored; everything older goes.
  const StoredReading big = Reading(8, std::string(static_cast<std::size_t>(10 * one), 'x'));
  EXPECT_EQ(store->Append(std::vector{big}).value(), 5u);
  auto left = store->Oldest(100).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].payload, big.payload);
  EXPECT_EQ(store->Bytes(), Size(big));
  // And it goes as soon as a newer one comes.
  EXPECT_EQ(store->Append(std::vector{Reading(9)}).value(), 1u);
  EXPECT_EQ(Seqs(store->Oldest(100).value()), (std::vector<std::uint64_t>{9}));
  EXPECT_EQ(store->Bytes(), one);
}

TEST_F(ReadingStoreTest, ReopenDeliversWhatWasLeftAndNumberingGoesOn) {
  {
    auto store = MustOpen();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Append(std::vector{Reading(1), Reading(2, std::string("\0z", 2))}));
    ASSERT_TRUE(store->Append(std::vector{Reading(3), Reading(4)}));
    // The newest is delivered: the next run must still not number from 4.
    ASSERT_FALSE(store->Remove(std::vector<std::uint64_t>{1, 4}));
  }
  const std::string before = ReadAll(db());
  auto store = MustOpen();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Count(), 2u);
  EXPECT_EQ(store->Bytes(), Size(Reading(2, std::string("\0z", 2))) + Size(Reading(3)));
  EXPECT_EQ(store->NextSeq(), 5u);
  auto left = store->Oldest(10).value();
  EXPECT_EQ(Seqs(left), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(left[0].payload, std::string("\0z", 2));
  // Opening and reading wrote nothing, and the WAL index lives in memory only.
  EXPECT_EQ(ReadAll(db()), before);
  EXPECT_EQ(ReadAll(dir_ / "readings.db-wal"), "");
  EXPECT_FALSE(fs::exists(dir_ / "readings.db-shm"));

  // The file is locked while a store has it open: a second one would deliver the same readings.
  auto second = ReadingStore::Open(dir_.string(), 1000, nullptr);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Text().find(db().string()), std::string::npos) << second.error().Text();
  EXPECT_EQ(ReadAll(db()), before);  // refused, not taken for damaged

  ASSERT_FALSE(store->Remove(std::vector<std::uint64_t>{2, 3}));
  store.reset();
  store = MustOpen();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Count(), 0u);
  EXPECT_EQ(store->Bytes(), 0u);
  EXPECT_EQ(store->NextSeq(), 5u);
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ReadingStoreTest, DirectoryErrorsNameThePath) {
  const fs::path missing = dir_ / "missing";
  const fs::path file = dir_ / "file";
  std::ofstream(file) << "x";
  const fs::path locked = dir_ / "locked";
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms(0555));

  const struct {
    fs::path dir;
    const char* want;
  } rows[] = {
      {missing, "No such file or directory"},
      {file, "not a directory"},
      {locked, "not writable"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.dir.string());
    // Root writes everywhere, whatever the mode says.
    if (r.dir == locked && ::geteuid() == 0) continue;
    auto store = ReadingStore::Open(r.dir.string(), 1000, nullptr);
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().Text().find(r.dir.string()), std::string::npos) << store.error().Text();
    EXPECT_NE(store.error().Text().find(r.want), std::string::npos) << store.error().Text();
  }
  EXPECT_FALSE(fs::exists(missing));
}

// Damaged files: each is reported once, set aside with its WAL, and a new store takes its place.
TEST_F(ReadingStoreTest, DamagedFileIsSetAsideAndWhatCanBeReadIsKept) {
  enum class Damage { kGarbage, kCutShort, kPageOverwritten };
  const struct {
    const char* name;
    Damage damage;
  } rows[] = {
      {"garbage", Damage::kGarbage},
      {"cut short", Damage::kCutShort},
      {"page overwritten", Damage::kPageOverwritten},
  };
  constexpr std::uint64_t kStored = 2000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    warnings_.clear();
    std::vector<StoredReading> stored;
    for (std::uint64_t seq = 1; seq <= kStored; ++seq) {
      stored.push_back(Reading(seq, std::string(100, static_cast<char>('a' + seq % 26))));
    }
    {
      auto store = MustOpen();
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->Append(stored));
    }
    const auto size = fs::file_size(db());
    ASSERT_GT(size, 64u * 4096);
    switch (row.damage) {
      case Damage::kGarbage:
        std::ofstream(db(), std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
        break;
      case Damage::kCutShort:
        fs::resize_file(db(), size / 2);
        break;
      case Damage::kPageOverwritten: {
        std::fstream f(db(), std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(size / 2 / 4096 * 4096));
        f << std::string(4096, '\x5a');
        break;
      }
    }
    // A WAL left beside the damaged file goes with it.
    std::ofstream(dir_ / "readings.db-wal") << "";

    auto store = MustOpen();
    ASSERT_TRUE(store);
    ASSERT_EQ(warnings_.size(), 1u);
    const std::string& line = warnings_[0];
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const std::string aside_name = AsideName(line);
    ASSERT_FALSE(aside_name.empty()) << line;
    const fs::path aside = dir_ / aside_name;
    EXPECT_NE(line.find(db().string()), std::string::npos) << line;
    EXPECT_NE(line.find(aside.string()), std::string::npos) << line;
    EXPECT_TRUE(fs::exists(aside));
    EXPECT_TRUE(fs::exists(aside.string() + "-wal"));

    // What was rescued is what was stored, oldest first.
    EXPECT_LE(store->Count(), kStored);
    auto rescued = store->Oldest(kStored + 1).value();
    ASSERT_EQ(rescued.size(), store->Count());
    for (const auto& r : rescued) {
      ASSERT_TRUE(r.seq >= 1 && r.seq <= kStored);
      EXPECT_EQ(r.payload, stored[static_cast<std::size_t>(r.seq - 1)].payload);
    }
    // Cut short or overwritten, the pages before the damage still hold readings.
    if (row.damage == Damage::kGarbage) {
      EXPECT_EQ(store->Count(), 0u);
    } else {
      EXPECT_GT(store->Count(), 0u);
    }

    // Numbering goes on after the damaged file's largest seq where it can still be read.
    EXPECT_EQ(store->NextSeq(), row.damage == Damage::kGarbage ? 1 : kStored + 1);
    const std::uint64_t next = store->NextSeq();
    ASSERT_TRUE(store->Append(std::vector{Reading(next)}));
    store.reset();
    store = MustOpen();
    ASSERT_TRUE(store);
    EXPECT_EQ(warnings_.size(), 1u);
    EXPECT_EQ(store->Oldest(kStored + 1).value().back().seq, next);
  }
}

// The file system refuses to let the file grow (as on a full disk): the batch is not stored and the
// store goes on working once there is room again.
TEST_F(ReadingStoreTest, AppendThatTheDiskRefusesLeavesTheStoreUsable) {
  auto store = MustOpen(100'000'000);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Append(std::vector{Reading(1)}));

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 256 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto refused = store->Append(std::vector{Reading(2), Reading(3, std::string(1 << 20, 'x'))});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find(db().string()), std::string::npos)
      << refused.error().Text();
  EXPECT_EQ(store->Count(), 1u);
  EXPECT_EQ(store->NextSeq(), 2u);
  EXPECT_EQ(Seqs(store->Oldest(10).value()), (std::vector<std::uint64_t>{1}));

  ASSERT_TRUE(store->Append(std::vector{Reading(4)}));
  store.reset();
  store = MustOpen();
  ASSERT_TRUE(store);
  EXPECT_EQ(Seqs(store->Oldest(10).value()), (std::vector<std::uint64_t>{1, 4}));
  EXPECT_TRUE(warnings_.empty());
}

}  // namespace
}  // namespace queue
