// The job journal: records and their states, queries, retention, the file and its failures.
#include "journal/journal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using journal::Filter;
using journal::Journal;
using journal::NewJob;
using journal::State;

// Drives the journal through its public calls against a real SQLite file in a scratch folder and
// compares what it reads back with values worked out by hand or by a small model. The fixture owns
// the folder, the label bytes and a settable clock; a test opens a journal on them, adds labels,
// moves the clock, then queries or prunes. Several tests close the journal and open the same file
// again, because limits, ids and contents must carry over. The last tests put an older database,
// garbage or a folder where the file belongs before opening. Times are in milliseconds.
constexpr int64_t kHour = 3600 * 1000;

// Members outlive the test body, so a journal held in a local variable is destroyed before the
// clock and the label bytes it was given.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The seed is 0 unless tests are shuffled, so the name can repeat from run to run; the test
    // name keeps tests of one run apart. That is why leftovers are removed before the folder is
    // made.
    dir = fs::temp_directory_path() /
          ("journal-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
           "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    file = dir / "journal.db";
  }
  void TearDown() override {
    // The overloads that take an error code keep a failed cleanup from throwing out of TearDown.
    // The owner's rights come back first, since entries cannot be removed from a folder without
    // write permission.
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, ec);
    fs::remove_all(dir, ec);
  }

  std::unique_ptr<Journal> open(journal::Retention retention = {}) {
    // The clock reads the member at each call instead of copying it, so a test moves the journal's
    // time just by changing now, also after opening.
    return Journal::Open(file, retention, [this] { return now; });
  }

  // A raw label; its content lives as long as the test.
  NewJob label(std::string printer = "zebra", std::string content = "^XA^XZ") {
    NewJob job;
    job.source = "post";
    job.detail = "/";
    job.printer = std::move(printer);
    job.road = "raw";
    // The bytes are stored in the fixture first and the job is pointed at that stored string, not
    // at the parameter, which is gone when this function returns.
    job.content = contents.emplace_back(std::move(content));
    return job;
  }

  // Keeps the order of the list, so comparing the result checks sorting as well as membership.
  static std::vector<int64_t> ids(const std::vector<journal::Job>& jobs) {
    std::vector<int64_t> out;
    for (const auto& j : jobs) out.push_back(j.id);
    return out;
  }

  // A deque, because appending to it leaves references to earlier elements valid; a vector would
  // move its strings when it grows.
  std::deque<std::string> contents;
  fs::path dir;
  fs::path file;
  // A fixed start rather than the real time, so that stored timestamps can be compared exactly.
  int64_t now = 1'800'000'000'000;
};

// The clock advances 5 ms before each update. The completed update lands at +10, and the refused
// one at +15 must leave the state, the error, the updated time and the history untouched.
TEST_F(JournalTest, AJobGoesThroughItsStatesAndStaysInItsFinalOne) {
  auto j = open();
  NewJob posted = label();
  posted.origin = "https://shop.example";
  posted.idempotencyKey = "order-17";
  const std::string content(posted.content);
  const int64_t id = j->Add(posted);
  ASSERT_GT(id, 0);
  now += 5;
  EXPECT_TRUE(j->Update(id, State::kSent, "submitted", "zebra-42"));
  now += 5;
  EXPECT_TRUE(j->Update(id, State::kCompleted, "printed"));
  now += 5;
  EXPECT_FALSE(j->Update(id, State::kFailed, "late", "", "too late")) << "a final state changed";
  // No job has this id yet, so the update has nothing to change and reports false.
  EXPECT_FALSE(j->Update(id + 1, State::kSent, "no such job"));

  auto job = j->Get(id);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->state, State::kCompleted);
  EXPECT_EQ(job->spoolerJob, "zebra-42");
  EXPECT_EQ(job->error, "");
  EXPECT_EQ(job->origin, "https://shop.example");
  EXPECT_EQ(job->idempotencyKey, "order-17");
  EXPECT_EQ(job->size, content.size());
  EXPECT_EQ(job->created, 1'800'000'000'000);
  EXPECT_EQ(job->updated, 1'800'000'000'010);
  // Three entries for one Add and two accepted updates: Add records the queued state itself, and
  // the refused update leaves no trace.
  ASSERT_EQ(job->history.size(), 3u);
  EXPECT_EQ(job->history[0].state, State::kQueued);
  EXPECT_EQ(job->history[1].state, State::kSent);
  EXPECT_EQ(job->history[1].note, "submitted");
  EXPECT_EQ(job->history[2].state, State::kCompleted);
  EXPECT_EQ(job->history[2].at, 1'800'000'000'010);
  EXPECT_TRUE(job->hasContent);
  EXPECT_EQ(j->Content(id), content);
  EXPECT_FALSE(j->Get(id + 1).has_value());

  const int64_t failed = j->Add(label("missing"));
  EXPECT_TRUE(j->Update(failed, State::kFailed, "spooler", "", "Printer 'missing' does not exist"));
  EXPECT_EQ(j->Get(failed)->error, "Printer 'missing' does not exist");
  const int64_t open = j->Add(label());
  // Of the three jobs one is completed and one failed, both final, so only the job still queued is
  // left.
  EXPECT_EQ(ids(j->Unfinished()), std::vector<int64_t>{open});
}

TEST_F(JournalTest, ListFiltersAndPagesNewestFirst) {
  auto j = open();
  // Ten jobs an hour apart: printers alternate, sources in threes, every fourth completed.
  std::vector<int64_t> all;
  for (int i = 0; i < 10; ++i) {
    NewJob job = label(i % 2 == 0 ? "zebra" : "dymo");
    job.source = i % 3 == 0 ? "queue" : "post";
    job.origin = i < 5 ? "https://a.example" : "https://b.example";
    all.push_back(j->Add(job));
    // Completes jobs 0, 4 and 8; the others stay queued.
    if (i % 4 == 0) j->Update(all.back(), State::kCompleted, "");
    now += kHour;
  }
  // The loop moved the clock ten hours in all, so this is the creation time of job 0, and job i
  // was made at start plus i hours.
  const int64_t start = now - 10 * kHour;
  // Turns job indexes into the ids expected from List. Sorting through reverse iterators puts the
  // largest id first, so the picks may be written in any order.
  auto newest = [&](std::vector<int> picks) {
    std::vector<int64_t> out;
    for (int i : picks) out.push_back(all[i]);
    std::sort(out.rbegin(), out.rend());
    return out;
  };
  auto with = [](auto edit) {
    Filter f;
    edit(f);
    return f;
  };
  struct Case {
    const char* name;
    Filter filter;
    std::vector<int64_t> want;
  } cases[] = {
      {"everything", Filter{}, newest({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
      {"state", with([](Filter& f) { f.state = State::kCompleted; }), newest({0, 4, 8})},
      {"printer", with([](Filter& f) { f.printer = "dymo"; }), newest({1, 3, 5, 7, 9})},
      {"source", with([](Filter& f) { f.source = "queue"; }), newest({0, 3, 6, 9})},
      {"origin", with([](Filter& f) { f.origin = "https://b.example"; }), newest({5, 6, 7, 8, 9})},
      {"time", with([&](Filter& f) {
         // The lower bound is included and the upper one is not: job 2, made exactly at since, is
         // listed, while job 5, made exactly at until, is left out.
         f.since = start + 2 * kHour;
         f.until = start + 5 * kHour;
       }),
       newest({2, 3, 4})},
      {"combined", with([](Filter& f) {
         // Zebra leaves the even jobs, post removes 0 and 6 as multiples of three, and queued
         // removes 4 and 8, so job 2 alone meets all three conditions.
         f.state = State::kQueued;
         f.printer = "zebra";
         f.source = "post";
       }),
       newest({2})},
      {"page after job 7", with([&](Filter& f) {
         // The job named by before is itself excluded, so the last id of one page can be passed on
         // to get the next: after 7 come 6, 5 and 4.
         f.before = all[7];
         f.limit = 3;
       }),
       newest({4, 5, 6})},
      {"limit", with([](Filter& f) { f.limit = 2; }), newest({8, 9})},
      {"text is a value, not SQL", with([](Filter& f) { f.printer = "zebra' OR 1=1 --"; }), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(j->List(c.filter)), c.want) << c.name;
  }
}

TEST_F(JournalTest, RetentionDropsOldContentFirstAndRecordsLater) {
  journal::Retention keep;
  keep.contentHours = 2;
  keep.contentBytes = 25;
  keep.recordDays = 3;
  keep.records = 5;
  auto j = open(keep);
  std::vector<int64_t> jobs;
  for (int i = 0; i < 4; ++i) {
    jobs.push_back(j->Add(label("zebra", std::string(10, static_cast<char>('a' + i)))));
    now += kHour;
  }
  // The clock stands at hour 4 and the labels were made at hours 0 to 3, so their ages are 4, 3, 2
  // and 1 hours. The one aged exactly two hours is still kept.
  j->Prune();
  // Two hours: the first two contents are too old; of the rest 20 bytes fit in 25.
  EXPECT_FALSE(j->Content(jobs[0]).has_value());
  EXPECT_FALSE(j->Content(jobs[1]).has_value());
  EXPECT_EQ(j->Content(jobs[2]), std::string(10, 'c'));
  EXPECT_EQ(j->Content(jobs[3]), std::string(10, 'd'));
  EXPECT_EQ(j->List({}).size(), 4u) << "records outlive their content";

  // By size: a third recent label of 10 bytes leaves room for the newest two only.
  now -= kHour;
  jobs.push_back(j->Add(label("zebra", std::string(10, 'e'))));
  j->Prune();
  EXPECT_FALSE(j->Content(jobs[2]).has_value());
  EXPECT_TRUE(j->Content(jobs[3]).has_value());
  EXPECT_TRUE(j->Content(jobs[4]).has_value());
  EXPECT_FALSE(j->Get(jobs[2])->hasContent);

  // By count: five records at most, the oldest go with their history.
  jobs.push_back(j->Add(label()));
  // This is the sixth record against a limit of five, so the first job disappears whole. The
  // second and third stay although their contents are already gone.
  j->Prune();
  EXPECT_EQ(ids(j->List({})), (std::vector<int64_t>{jobs[5], jobs[4], jobs[3], jobs[2], jobs[1]}));
  EXPECT_FALSE(j->Get(jobs[0]).has_value());
  // By age: three days later only what came after is kept.
  now += 3 * 24 * kHour + 1;
  const int64_t fresh = j->Add(label());
  j->Prune();
  EXPECT_EQ(ids(j->List({})), std::vector<int64_t>{fresh});

  // Content limits of 0 keep none.
  journal::Retention none = keep;
  none.contentHours = 0;
  // Opened without a path, so this second journal is not put on the file that j still has open.
  auto k = Journal::Open({}, none, [this] { return now; });
  const int64_t id = k->Add(label());
  // There is no Prune before this check: a limit of 0 must already hold when Add returns.
  EXPECT_FALSE(k->Content(id).has_value());
  EXPECT_FALSE(k->Get(id)->hasContent);
}

// The content limit holds after every write, whatever the labels' states: the oldest kept bytes
// go first, a label larger than the whole limit keeps none and its record says why, and that
// label takes nothing from the others.
TEST_F(JournalTest, TheContentLimitHoldsAtEveryWriteOldestFirst) {
  journal::Retention keep;
  keep.contentBytes = 100;
  auto j = open(keep);
  struct Step {
    size_t size;
    bool fails;  // refused by the spooler: its bytes are for a reprint later
  } steps[] = {{30, true}, {40, false}, {20, true}, {50, false},  {100, true}, {101, false},
               {10, true}, {60, false}, {1, true},  {1000, true}, {29, false}, {45, true}};
  // An independent reckoning of the rule: a label that fits pushes out the oldest until the sum is
  // within the limit. For example 30, 40 and 20 make 90; adding 50 gives 140, so 30 and then 40
  // go, leaving 70.
  std::deque<std::pair<int64_t, size_t>> model;  // what should be kept, oldest first
  std::vector<int64_t> all;
  for (const Step& step : steps) {
    const int64_t id = j->Add(label("zebra", std::string(step.size, 'x')));
    ASSERT_GT(id, 0);
    if (step.fails) j->Update(id, State::kFailed, "not printed", "", "no such printer");
    all.push_back(id);
    // A label above the limit skips the model altogether, so it must not push out anything. The
    // label of exactly 100 does enter and empties the rest.
    if (step.size <= keep.contentBytes) {
      size_t sum = step.size;
      for (const auto& kept : model) sum += kept.second;
      while (sum > keep.contentBytes) {
        sum -= model.front().second;
        model.pop_front();
      }
      model.emplace_back(id, step.size);
    }
    size_t keptBytes = 0;
    std::vector<int64_t> keptIds;
    // Asks for each job added so far, oldest first, so a content dropped too early, kept too long
    // or removed out of order shows up at the step that caused it.
    for (int64_t one : all) {
      if (auto content = j->Content(one)) {
        keptBytes += content->size();
        keptIds.push_back(one);
        EXPECT_TRUE(j->Get(one)->hasContent);
      }
    }
    std::vector<int64_t> want;
    for (const auto& kept : model) want.push_back(kept.first);
    EXPECT_LE(keptBytes, keep.contentBytes) << "after a label of " << step.size;
    EXPECT_EQ(keptIds, want) << "after a label of " << step.size;
  }
  // Index 5 is the label of 101 bytes, one over the limit; index 4 below is the one of exactly
  // 100, which fits and so gets no note.
  const auto oversized = j->Get(all[5]);
  EXPECT_FALSE(oversized->hasContent);
  EXPECT_EQ(oversized->size, 101u);
  EXPECT_EQ(oversized->contentNote,
            "not kept: 101 bytes exceed the journal's content limit of 100 bytes "
            "(journal_content_mb)");
  EXPECT_EQ(j->Get(all[4])->contentNote, "") << "a label that fits exactly was noted";
  EXPECT_EQ(j->Get(all[9])->contentNote.find("not kept: 1000 bytes"), 0u);
  EXPECT_TRUE(j->Get(all[11])->hasContent) << "a failed label lost its bytes";

  // The limit counts the bytes an earlier run kept (1 + 29 + 45 of 100 here).
  j.reset();
  auto again = open(keep);
  // 75 bytes plus 30 make 105. Dropping the label of 1 leaves 104, still too many, so the one of
  // 29 goes too and 45 plus 30 remain.
  const int64_t next = again->Add(label("zebra", std::string(30, 'y')));
  EXPECT_EQ(again->Content(next), std::string(30, 'y'));
  EXPECT_FALSE(again->Content(all[8]).has_value());
  EXPECT_FALSE(again->Content(all[10]).has_value());
  EXPECT_TRUE(again->Content(all[11]).has_value());

  // Bytes that went with their records at a prune make room too.
  journal::Retention few;
  few.contentBytes = 30;
  few.records = 2;
  auto k = Journal::Open({}, few, [this] { return now; });
  std::vector<int64_t> three;
  for (char c : {'a', 'b', 'c'}) three.push_back(k->Add(label("zebra", std::string(10, c))));
  // The record limit of two removes the first job together with its 10 bytes. If those were still
  // counted, the fourth label would bring the sum to 40 and wrongly push out the second.
  k->Prune();
  EXPECT_FALSE(k->Get(three[0]).has_value());
  const int64_t fourth = k->Add(label("zebra", std::string(10, 'd')));
  EXPECT_TRUE(k->Content(three[1]).has_value()) << "20 + 10 bytes kept within 30";
  EXPECT_TRUE(k->Content(three[2]).has_value());
  EXPECT_TRUE(k->Content(fourth).has_value());
}

// Many labels of 256 KiB against a limit of 1 MiB: the file and its WAL stay near the limit
// rather than growing with what was written, and a file that shrank is still a journal.
TEST_F(JournalTest, TheFileAndItsWalStayBoundedByTheContentLimit) {
  journal::Retention keep;
  keep.contentBytes = uint64_t{1} << 20;
  const std::string big(256 << 10, 'z');
  // A file that does not exist sets the error code and adds nothing, so the sum also works when
  // there is no WAL.
  auto onDisk = [this] {
    std::error_code ec;
    uint64_t total = 0;
    for (const char* name : {"journal.db", "journal.db-wal"}) {
      const auto size = fs::file_size(dir / name, ec);
      if (!ec) total += size;
    }
    return total;
  };
  // A quarter over the content limit plus 8 MiB, 9.25 MiB in all, against the 50 MiB that the 200
  // labels write.
  const uint64_t bound = keep.contentBytes * 5 / 4 + (uint64_t{8} << 20);
  uint64_t most = 0;
  int64_t last = 0;
  {
    auto j = open(keep);
    for (int i = 0; i < 200; ++i) {
      last = j->Add(label(i % 2 == 0 ? "zebra" : "missing", big));
      ASSERT_GT(last, 0);
      if (i % 2 == 1) j->Update(last, State::kFailed, "not printed", "", "no such printer");
      // Measured after each label while the journal is open. SQLite normally folds the WAL into
      // the database and deletes it on the last close, so a check at the end would miss the peak.
      most = std::max(most, onDisk());
    }
    EXPECT_EQ(j->Content(last), big);
  }
  EXPECT_LE(most, bound) << "after " << 200 * big.size() << " bytes written";
  auto again = open(keep);
  EXPECT_EQ(again->Content(last), big);
  EXPECT_GT(again->Add(label()), last);
}

TEST_F(JournalTest, TheFileIsOwnerOnlyInWalModeAndKeepsRecordsAcrossOpens) {
  int64_t id = 0;
  {
    auto j = open();
    ASSERT_EQ(j->File(), file);
    id = j->Add(label());
    ASSERT_GT(id, 0);
    // Has to be checked inside this scope, because the WAL normally vanishes once the last
    // connection closes.
    EXPECT_TRUE(fs::exists(dir / "journal.db-wal")) << "not in WAL mode";
    const auto perms = fs::status(file).permissions();
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    // The WAL can hold the same label bytes as the database, so its permissions matter just as
    // much.
    const auto walPerms = fs::status(dir / "journal.db-wal").permissions();
    EXPECT_EQ(walPerms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  }
  auto again = open();
  auto job = again->Get(id);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(again->Content(id), "^XA^XZ");
  EXPECT_GT(again->Add(label()), id) << "ids are never reused";
}

// A file an earlier version made (no content note, no incremental vacuum) opens with its
// records and takes the new ones, notes included.
TEST_F(JournalTest, AFileMadeBeforeKeepsOpeningAndWorking) {
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
    // The tables are made through plain SQLite, so the journal meets a schema it did not create
    // itself. The one row gets id 1 and has 6 bytes of content.
    const char* made = R"sql(
      PRAGMA journal_mode=WAL;
      CREATE TABLE jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, created INTEGER NOT NULL,
        updated INTEGER NOT NULL, source TEXT NOT NULL, detail TEXT NOT NULL,
        reprint_of INTEGER NOT NULL DEFAULT 0, origin TEXT NOT NULL DEFAULT '',
        printer TEXT NOT NULL, road TEXT NOT NULL, size INTEGER NOT NULL,
        idempotency_key TEXT NOT NULL DEFAULT '', spooler_job TEXT NOT NULL DEFAULT '',
        state TEXT NOT NULL, error TEXT NOT NULL DEFAULT '', expires INTEGER NOT NULL DEFAULT 0);
      CREATE TABLE contents (job INTEGER PRIMARY KEY, created INTEGER NOT NULL,
        size INTEGER NOT NULL, bytes BLOB NOT NULL);
      INSERT INTO jobs (created, updated, source, detail, printer, road, size, state)
        VALUES (1800000000000, 1800000000000, 'post', '/', 'zebra', 'raw', 6, 'completed');
      INSERT INTO contents VALUES (1, 1800000000000, 6, '^XA^XZ');
    )sql";
    ASSERT_EQ(sqlite3_exec(db, made, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  journal::Retention keep;
  // Room for the old 6 bytes alone, but not together with the 10-byte label added below. The label
  // of 11 bytes is too large by itself and must leave the old content in place.
  keep.contentBytes = 10;
  // Set up before the journal opens, so that anything logged while the old file is taken over is
  // caught as well.
  testsupport::LogCapture log;
  auto j = open(keep);
  ASSERT_EQ(j->File(), file) << "the file was not taken as a journal";
  EXPECT_EQ(j->Get(1)->state, State::kCompleted);
  EXPECT_EQ(j->Content(1), "^XA^XZ");
  const int64_t oversized = j->Add(label("zebra", std::string(11, 'x')));
  EXPECT_EQ(oversized, 2);
  EXPECT_EQ(j->Get(oversized)->contentNote.find("not kept: 11 bytes"), 0u);
  EXPECT_EQ(j->Content(1), "^XA^XZ");
  const int64_t fits = j->Add(label("zebra", "^XA^FDa^XZ"));
  EXPECT_EQ(j->Content(fits), "^XA^FDa^XZ");
  EXPECT_FALSE(j->Content(1).has_value()) << "6 + 10 bytes kept within 10";
  // The message after the check is evaluated only when it fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
}

TEST_F(JournalTest, ADamagedFileIsMovedAsideAndANewOneBegun) {
  const std::string garbage(8192, 'x');
  // The temporary stream is closed at the end of this statement, so the garbage is on disk before
  // the journal opens the file.
  std::ofstream(file, std::ios::binary) << garbage;
  testsupport::LogCapture log;
  auto j = open();
  EXPECT_EQ(j->File(), file);
  EXPECT_GT(j->Add(label()), 0);
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Matches by prefix, since the rest of the name is left open here; exactly one such file must
    // exist.
    if (entry.path().filename().string().starts_with("journal.db.damaged-")) {
      aside.push_back(entry.path());
    }
  }
  ASSERT_EQ(aside.size(), 1u);
  std::ifstream in(aside[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage) << "not kept as it was";
  const auto lines = log.Lines();
  // Counts only lines with this prefix: the event must be reported once, whatever else is logged.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("Job journal "); }),
            1);
}

// A journal that cannot be opened at all (here a folder stands where the file belongs, which
// no permission lets SQLite open) keeps the jobs in memory: recording goes on.
TEST_F(JournalTest, AJournalThatCannotBeOpenedKeepsJobsInMemory) {
  fs::create_directories(file);
  testsupport::LogCapture log;
  auto j = open();
  // An empty path is how a caller can tell that the jobs are not being written to a file.
  EXPECT_TRUE(j->File().empty());
  const int64_t id = j->Add(label());
  EXPECT_GT(id, 0);
  EXPECT_TRUE(j->Update(id, State::kSent, ""));
  EXPECT_EQ(j->Get(id)->state, State::kSent);
  const auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("Unable to open job journal ")) << lines.back();
  EXPECT_TRUE(fs::is_directory(file)) << "what stood there was moved or removed";
}

}  // namespace
