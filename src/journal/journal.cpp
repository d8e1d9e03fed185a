// The job journal on SQLite: one connection behind a mutex, statements bound by parameter only.
#include "journal/journal.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>

#include "logging/logger.h"
#include "sys/file.h"

namespace journal {
namespace {

// Indexed by the numeric value of State and stored as text in the database: the order must follow
// the enum, and renaming an entry would keep StateNamed from recognising rows already written. The
// SQL in add, update and Unfinished spells some of these names out, so they change together.
constexpr std::array<std::string_view, 6> kStateNames = {"queued", "sent",     "completed",
                                                         "failed", "canceled", "expired"};
// Records added between two automatic prunes (the content limit holds at every write).
constexpr int kPruneEvery = 200;
// List clamps its limit to 1..500: a limit of 0 gives one row, 1000 gives 500.
constexpr int kMaxPage = 500;
// Label bytes written between two checkpoints that empty and truncate the WAL; the WAL file is
// cut back to kWalLimit after SQLite's own checkpoints as well.
constexpr uint64_t kCheckpointEvery = uint64_t{4} << 20;
constexpr int64_t kWalLimit = int64_t{4} << 20;

// Run at every open, so each statement must do nothing on a file that already has its tables.
// AUTOINCREMENT keeps the id of a deleted job from being given out again, which paging by id and
// the job columns of events and contents rely on. No foreign key ties those two tables to jobs, so
// prune deletes from them itself. A new column also needs a step in addMissingColumns, because
// CREATE TABLE IF NOT EXISTS leaves an existing table as it is.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created INTEGER NOT NULL,
  updated INTEGER NOT NULL,
  source TEXT NOT NULL,
  detail TEXT NOT NULL,
  reprint_of INTEGER NOT NULL DEFAULT 0,
  origin TEXT NOT NULL DEFAULT '',
  printer TEXT NOT NULL,
  road TEXT NOT NULL,
  size INTEGER NOT NULL,
  idempotency_key TEXT NOT NULL DEFAULT '',
  spooler_job TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  expires INTEGER NOT NULL DEFAULT 0,
  content_note TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS jobs_state ON jobs(state, id);
CREATE INDEX IF NOT EXISTS jobs_printer ON jobs(printer, id);
CREATE INDEX IF NOT EXISTS jobs_source ON jobs(source, id);
CREATE INDEX IF NOT EXISTS jobs_created ON jobs(created);
CREATE TABLE IF NOT EXISTS events (
  job INTEGER NOT NULL,
  at INTEGER NOT NULL,
  state TEXT NOT NULL,
  note TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS events_job ON events(job);
CREATE TABLE IF NOT EXISTS contents (
  job INTEGER PRIMARY KEY,
  created INTEGER NOT NULL,
  size INTEGER NOT NULL,
  bytes BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS contents_created ON contents(created);
CREATE TABLE IF NOT EXISTS idempotency_keys (
  slot TEXT PRIMARY KEY,
  at INTEGER NOT NULL,
  status INTEGER NOT NULL,
  body TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idempotency_keys_at ON idempotency_keys(at);
)sql";

// Milliseconds since the Unix epoch, the unit in which created, updated and the age limits in
// prune count.
int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One prepared statement, finalized when it goes.
class Statement {
 public:
  // A failed prepare leaves stmt_ null and is not reported here: the binds then have no effect and
  // Step returns SQLITE_ERROR, so checking the step is enough.
  Statement(sqlite3* db, std::string_view sql) {
    sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool Ok() const { return stmt_ != nullptr; }
  Statement& Bind(int at, int64_t value) {
    if (stmt_ == nullptr) return *this;
    sqlite3_bind_int64(stmt_, at, value);
    return *this;
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the viewed text may go before Step runs.
  Statement& Bind(int at, std::string_view text) {
    if (stmt_ == nullptr) return *this;
    // An empty view may have no data pointer, which SQLite would take for NULL.
    sqlite3_bind_text64(stmt_, at, text.empty() ? "" : text.data(), text.size(), SQLITE_TRANSIENT,
                        SQLITE_UTF8);
    return *this;
  }
  // A named parameter (":name"); one the statement does not have is left alone.
  template <typename Value>
  Statement& Bind(const char* name, const Value& value) {
    // The lookup gives 0 for a name the SQL lacks; real parameters count from 1. List depends on
    // this: it binds the printer, source and time values even when their conditions were left out.
    const int at = sqlite3_bind_parameter_index(stmt_, name);
    if (at > 0) Bind(at, value);
    return *this;
  }
  Statement& BindBlob(int at, std::string_view bytes) {
    sqlite3_bind_blob64(stmt_, at, bytes.empty() ? "" : bytes.data(), bytes.size(),
                        SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or the error.
  int Step() { return stmt_ == nullptr ? SQLITE_ERROR : sqlite3_step(stmt_); }
  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string Text(int column) const {
    // Reading as a blob lets one method serve TEXT and BLOB columns, zero bytes included. The
    // pointer is fetched before the length, the order SQLite asks for. NULL and a zero-length blob
    // both come back as a null pointer and become an empty string.
    const auto* text = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return text == nullptr ? std::string() : std::string(static_cast<const char*>(text), size);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// readJob reads these by position, so the order here and the column numbers there change together.
// The EXISTS at index 15 tells whether content is kept without loading its bytes.
constexpr const char* kJobColumns =
    "id, created, updated, source, detail, reprint_of, origin, printer, road, size, "
    "idempotency_key, spooler_job, state, error, expires, "
    "EXISTS(SELECT 1 FROM contents WHERE contents.job = jobs.id), content_note";

Job readJob(const Statement& s) {
  Job job;
  job.id = s.Int(0);
  job.created = s.Int(1);
  job.updated = s.Int(2);
  job.source = s.Text(3);
  job.detail = s.Text(4);
  job.reprintOf = s.Int(5);
  job.origin = s.Text(6);
  job.printer = s.Text(7);
  job.road = s.Text(8);
  job.size = static_cast<uint64_t>(s.Int(9));
  job.idempotencyKey = s.Text(10);
  job.spoolerJob = s.Text(11);
  // A state name outside kStateNames reads as failed, so the row still appears.
  job.state = StateNamed(s.Text(12)).value_or(State::kFailed);
  job.error = s.Text(13);
  job.expiresAt = s.Int(14);
  job.hasContent = s.Int(15) != 0;
  job.contentNote = s.Text(16);
  return job;
}

// Extended result codes are on, and the low byte holds the primary code: SQLITE_CORRUPT_VTAB is
// 267, and 267 & 0xff = 11, which is SQLITE_CORRUPT. Without the mask such variants would pass for
// ordinary failures and the file would not be replaced.
bool damage(int code) {
  code &= 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

}  // namespace

// The table is indexed without a check, so the value must lie within its six entries.
std::string_view StateName(State state) { return kStateNames[static_cast<size_t>(state)]; }

// The inverse of StateName by linear search; the match is exact, case included.
std::optional<State> StateNamed(std::string_view name) {
  for (size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == name) return static_cast<State>(i);
  }
  return std::nullopt;
}

// Compares by enum order: the names from "completed" on are final, "queued" and "sent" are not.
// The place of a new state in the enum therefore decides whether it counts as final, and the WHERE
// in update, which lists the two open states by name, has to agree.
bool Final(State state) { return state >= State::kCompleted; }

// Holds the connection and does the writing of jobs; the public methods lock mu and then call in
// here or run their own statements. The functions below therefore expect the lock to be held
// already and must not call back into the public methods, since a std::mutex cannot be locked
// twice by one thread. After a write, the result goes to succeeded or failed, and failed may swap
// db for a new file or a database in memory, so no statement made before it may be used
// afterwards.
struct Journal::Impl {
  std::filesystem::path file;  // empty: in memory
  Retention retention;
  Clock clock;
  std::mutex mu;
  sqlite3* db = nullptr;
  int addedSincePrune = 0;
  bool failing = false;  // the last write failed (logged once until one works again)
  // The bytes the contents table holds, while known (forgotten when a write fails or a prune
  // deletes by its own measures).
  std::optional<uint64_t> kept;
  uint64_t writtenSinceCheckpoint = 0;  // label bytes

  ~Impl() { closeDb(); }

  void closeDb() {
    // close_v2 accepts a connection that still has unfinalized statements and frees it with the
    // last of them; SaveKey can come here through failed while its own statement is alive.
    if (db != nullptr) sqlite3_close_v2(db);
    db = nullptr;
  }

  std::string error() const { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }

  // Runs statements without results; the SQLite result code.
  int exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

  // Opens `file` (or memory), sets it up and checks it; the SQLite code of the first failure.
  int openAt(const std::filesystem::path& path, std::string& why) {
    // start and startOverDamaged come back here after a failure, so an earlier connection, even
    // one half set up, is closed first.
    closeDb();
    // SQLite takes file names as UTF-8, whatever narrow encoding the system uses.
    const std::u8string utf8 = path.u8string();
    const std::string name = path.empty() ? ":memory:" : std::string(utf8.begin(), utf8.end());
    if (!path.empty() && !sys::FileExists(path)) {
      // Made owner-only first: SQLite gives its WAL and shared-memory files the same mode.
      if (auto made = sys::WriteNewFile(path, ""); !made) {
        why = made.error().op + " " + path.string() + ": " + made.error().code.message();
        return SQLITE_CANTOPEN;
      }
    }
    // NOMUTEX turns off SQLite's own locking of the connection; mu takes its place. SQLite may set
    // db even when the open fails, so that the message can be read; closeDb frees that handle too.
    int rc =
        sqlite3_open_v2(name.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK) {
      // A lock held by another connection is waited for up to 5000 ms before a statement gives up
      // with SQLITE_BUSY.
      sqlite3_busy_timeout(db, 5000);
      sqlite3_extended_result_codes(db, 1);
      // auto_vacuum takes effect only in a new file (one made before keeps reusing its free
      // pages instead of giving them back).
      rc = exec(
          "PRAGMA auto_vacuum=INCREMENTAL; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
          "PRAGMA foreign_keys=OFF;");
    }
    if (rc == SQLITE_OK) {
      // This limit belongs to the connection and is not stored in the file, so it is set again at
      // every open.
      rc = exec(("PRAGMA journal_size_limit=" + std::to_string(kWalLimit)).c_str());
    }
    // The schema comes before the column check: in a new file it creates the jobs table, with the
    // column already in it.
    if (rc == SQLITE_OK) rc = exec(kSchema);
    if (rc == SQLITE_OK) rc = addMissingColumns();
    if (rc == SQLITE_OK && !path.empty()) {
      // quick_check answers with a single "ok" or with a row for each problem, and the first
      // problem is enough to give the file up. Returning SQLITE_CORRUPT then sends start down the
      // same path as a damage code from SQLite itself.
      Statement check(db, "PRAGMA quick_check");
      const int step = check.Step();
      if (step != SQLITE_ROW) {
        rc = step;
      } else if (check.Text(0) != "ok") {
        why = "integrity check: " + check.Text(0);
        return SQLITE_CORRUPT;
      }
    }
    if (rc != SQLITE_OK && why.empty()) why = error();
    return rc;
  }

  // Columns later versions added, for a file made before them.
  int addMissingColumns() {
    Statement has(db, "SELECT 1 FROM pragma_table_info('jobs') WHERE name = 'content_note'");
    const int step = has.Step();
    // A row means the column is there, SQLITE_DONE that the query ran and found none. Any other
    // code is an error and must not lead to the ALTER.
    if (step == SQLITE_ROW) return SQLITE_OK;
    if (step != SQLITE_DONE) return step;
    return exec("ALTER TABLE jobs ADD COLUMN content_note TEXT NOT NULL DEFAULT ''");
  }

  // Moves a damaged journal and its WAL aside; the new name, or empty when it could not be.
  std::string moveAside() {
    closeDb();
    // With the clock at 1700000000000, "jobs.db" becomes "jobs.db.damaged-1700000000000" and
    // "jobs.db-wal" becomes that new name plus "-wal", so the damaged copy keeps its WAL under the
    // name SQLite looks for.
    const std::string suffix = ".damaged-" + std::to_string(clock());
    std::filesystem::path aside = file;
    aside += suffix;
    std::error_code ec;
    std::filesystem::rename(file, aside, ec);
    if (ec) return {};
    // The main file has moved by now, so a failure here does not undo the result. These files go
    // along because they would otherwise lie beside the new journal under its name.
    for (const char* extra : {"-wal", "-shm"}) {
      std::filesystem::path from = file;
      from += extra;
      std::filesystem::path to = aside;
      to += extra;
      std::error_code ignored;
      if (std::filesystem::exists(from, ignored)) std::filesystem::rename(from, to, ignored);
    }
    return aside.string();
  }

  // Tries up to three things in turn: the file as it is, a fresh file once a damaged one is moved
  // aside, and a database in memory. Failures other than damage, such as a missing permission,
  // leave the file in place and go straight to memory.
  void start() {
    std::string why;
    int rc = openAt(file, why);
    if (rc == SQLITE_OK) return;
    if (damage(rc)) {
      const std::string aside = moveAside();
      logging::Printf("Job journal {} is damaged ({}): moved aside to {}, beginning a new one",
                      file.string(), why, aside.empty() ? "(could not move it)" : aside);
      why.clear();
      if (!aside.empty() && openAt(file, why) == SQLITE_OK) return;
    }
    logging::Printf("Unable to open job journal {}: {}; keeping jobs in memory until restart",
                    file.string(), why);
    // From here on the empty path marks the journal as in memory: File returns it, and failed no
    // longer tries to move anything aside.
    file.clear();
    why.clear();
    openAt({}, why);
  }

  // After a failed write: a damaged file is replaced by a new one; anything else is logged
  // once until writing works again.
  void failed(int rc, std::string_view what) {
    // The write that met the damage is not repeated on the new journal: its caller still gets 0 or
    // false.
    if (damage(rc) && !file.empty()) {
      startOverDamaged();
      return;
    }
    if (!failing) {
      logging::Printf("Unable to record {} in the job journal: {}", what, error());
      failing = true;
    }
  }

  // The same recovery as in start, but while running. Earlier jobs stay in the file set aside; the
  // new journal begins without them.
  void startOverDamaged() {
    const std::string aside = moveAside();
    logging::Printf("Job journal {} is damaged: moved aside to {}, beginning a new one",
                    file.string(), aside.empty() ? "(could not move it)" : aside);
    std::string why;
    if (aside.empty() || openAt(file, why) != SQLITE_OK) {
      logging::Printf("Unable to open job journal {}: {}; keeping jobs in memory until restart",
                      file.string(), why);
      file.clear();
      openAt({}, why);
    }
  }

  // Ends a run of failures, so that the next one is logged again.
  void succeeded() {
    if (failing) {
      logging::Println("Job journal: recording again");
      failing = false;
    }
  }

  // Writes the job, its first event and its content, where kept, in one transaction, so a job is
  // recorded whole or not at all. Returns the new id, or 0 on failure, a value AUTOINCREMENT does
  // not give out by itself. Steps succeed with SQLITE_DONE and exec with SQLITE_OK: rc stays DONE
  // through the steps and becomes OK at COMMIT, so any other value at the end means rolling back.
  int64_t add(const NewJob& job) {
    const int64_t now = clock();
    // IMMEDIATE takes the write lock at the start, so a locked database shows here and not halfway
    // through the inserts.
    int rc = exec("BEGIN IMMEDIATE");
    int64_t id = 0;
    if (rc == SQLITE_OK) {
      Statement insert(db,
                       "INSERT INTO jobs (created, updated, source, detail, reprint_of, origin, "
                       "printer, road, size, idempotency_key, state, expires) "
                       "VALUES (?1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'queued', ?10)");
      // The recorded size is the larger of the two: size 0 with 300 bytes of content records 300,
      // while a job without content keeps its stated size.
      insert.Bind(1, now)
          .Bind(2, job.source)
          .Bind(3, job.detail)
          .Bind(4, job.reprintOf)
          .Bind(5, job.origin)
          .Bind(6, job.printer)
          .Bind(7, job.road)
          .Bind(8, static_cast<int64_t>(std::max<uint64_t>(job.size, job.content.size())))
          .Bind(9, job.idempotencyKey)
          .Bind(10, job.expiresAt);
      rc = insert.Step();
      if (rc == SQLITE_DONE) {
        id = sqlite3_last_insert_rowid(db);
        rc = event(id, now, State::kQueued, "");
      }
      // Content larger than the whole limit gets a note instead of a place; with content keeping
      // switched off there is neither. The size test has to come before makeRoom, which counts on
      // the content fitting alone.
      const bool keep = rc == SQLITE_DONE && !job.content.empty() && keepsContent();
      if (keep && job.content.size() > retention.contentBytes) {
        rc = noteContent(id, fmt::format("not kept: {} bytes exceed the journal's content limit "
                                         "of {} bytes (journal_content_mb)",
                                         job.content.size(), retention.contentBytes));
      } else if (keep) {
        rc = makeRoom(job.content.size());
        if (rc == SQLITE_DONE) {
          Statement content(db,
                            "INSERT INTO contents (job, created, size, bytes) VALUES (?, ?, ?, ?)");
          content.Bind(1, id).Bind(2, now).Bind(3, static_cast<int64_t>(job.content.size()));
          content.BindBlob(4, job.content);
          rc = content.Step();
        }
        if (rc == SQLITE_DONE) {
          *kept += job.content.size();
          writtenSinceCheckpoint += job.content.size();
        }
      }
      rc = rc == SQLITE_DONE ? exec("COMMIT") : rc;
    }
    // The count in kept may include changes that the rollback undoes, so it is forgotten and the
    // next makeRoom sums the table anew. If BEGIN itself failed there is nothing to roll back, and
    // the error of that call is ignored.
    if (rc != SQLITE_OK) {
      exec("ROLLBACK");
      kept.reset();
      failed(rc, "a job");
      return 0;
    }
    succeeded();
    // Both run after COMMIT, as a checkpoint cannot run inside the connection's own write
    // transaction. The inner prune is called because Add already holds mu, which Journal::Prune
    // would lock again.
    if (++addedSincePrune >= kPruneEvery) prune();
    if (writtenSinceCheckpoint >= kCheckpointEvery) checkpoint();
    return id;
  }

  bool keepsContent() const { return retention.contentHours > 0 && retention.contentBytes > 0; }

  int noteContent(int64_t id, std::string_view note) {
    Statement set(db, "UPDATE jobs SET content_note = ? WHERE id = ?");
    set.Bind(1, note).Bind(2, id);
    return set.Step();
  }

  // Drops the oldest kept contents until `size` more bytes fit the content limit (which they
  // do alone); SQLITE_DONE or the error. Leaves `kept` known.
  int makeRoom(uint64_t size) {
    // The table is summed when the count is unknown; after that add and this function keep it
    // current, which spares the scan.
    if (!kept) {
      Statement total(db, "SELECT COALESCE(SUM(size), 0) FROM contents");
      const int step = total.Step();
      if (step != SQLITE_ROW) return step;
      kept = static_cast<uint64_t>(total.Int(0));
    }
    // With a limit of 100, contents of 40, 30 and 20 (oldest first) and a new one of 50: 90 + 50
    // is too much, dropping the 40 leaves 50 + 50 = 100, which fits. The loop ends after one row
    // and kept becomes 50; add counts the new bytes itself after the insert.
    if (*kept + size <= retention.contentBytes) return SQLITE_DONE;
    int64_t through = 0;  // the newest job whose content goes
    uint64_t freed = 0;
    {
      Statement oldest(db, "SELECT job, size FROM contents ORDER BY job");
      int step = SQLITE_ROW;
      // The first test keeps the unsigned subtraction from wrapping. The limit is tested before
      // stepping, so no row is counted beyond the last that has to go.
      while (*kept > freed && *kept - freed + size > retention.contentBytes &&
             (step = oldest.Step()) == SQLITE_ROW) {
        through = oldest.Int(0);
        freed += static_cast<uint64_t>(oldest.Int(1));
      }
      if (step != SQLITE_ROW && step != SQLITE_DONE) return step;
    }
    // The rows came in job order, so this range covers the ones just counted. The block above has
    // already finalized its query, so no read is left open on the table.
    Statement drop(db, "DELETE FROM contents WHERE job <= ?");
    drop.Bind(1, through);
    const int rc = drop.Step();
    if (rc == SQLITE_DONE) *kept -= std::min(freed, *kept);
    return rc;
  }

  // Copies the WAL into the file and empties it, cut to nothing.
  void checkpoint() {
    // Reset whatever the outcome: a checkpoint that cannot finish is not tried again at the next
    // write but after another kCheckpointEvery bytes or at the next prune.
    writtenSinceCheckpoint = 0;
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }

  // Opens no transaction of its own: add and update call it inside theirs, so the event and the
  // change it tells of stand or fall together.
  int event(int64_t id, int64_t at, State state, std::string_view note) {
    Statement insert(db, "INSERT INTO events (job, at, state, note) VALUES (?, ?, ?, ?)");
    insert.Bind(1, id).Bind(2, at).Bind(3, StateName(state)).Bind(4, note);
    return insert.Step();
  }

  // Changes a job and adds the event in one transaction. The WHERE lets a change through while the
  // job is queued or sent, so the first final state stays: after "completed", a late "failed"
  // matches no row. That returns false, as do an unknown id and a failed write. An empty
  // spoolerJob or errorText keeps the stored value, so neither can be cleared here.
  bool update(int64_t id, State state, std::string_view note, std::string_view spoolerJob,
              std::string_view errorText) {
    const int64_t now = clock();
    int rc = exec("BEGIN IMMEDIATE");
    bool changed = false;
    if (rc == SQLITE_OK) {
      Statement change(db,
                       "UPDATE jobs SET state = ?2, updated = ?3, "
                       "spooler_job = CASE WHEN ?4 = '' THEN spooler_job ELSE ?4 END, "
                       "error = CASE WHEN ?5 = '' THEN error ELSE ?5 END "
                       "WHERE id = ?1 AND state IN ('queued', 'sent')");
      change.Bind(1, id).Bind(2, StateName(state)).Bind(3, now).Bind(4, spoolerJob);
      change.Bind(5, errorText);
      rc = change.Step();
      // Read before event runs, because its INSERT would replace the count.
      changed = rc == SQLITE_DONE && sqlite3_changes(db) > 0;
      if (changed) rc = event(id, now, state, note);
      // No matching row is not an error: the transaction is still committed, which releases the
      // write lock.
      rc = rc == SQLITE_DONE ? exec("COMMIT") : rc;
    }
    if (rc != SQLITE_OK) {
      exec("ROLLBACK");
      failed(rc, "a job's state");
      return false;
    }
    succeeded();
    return changed;
  }

  // Applies the retention limits in steps that commit one by one. A step that fails is not
  // reported; its rows wait for the next prune. kept is cleared first and set again where the sum
  // read below still holds at the end.
  void prune() {
    addedSincePrune = 0;
    kept.reset();
    const int64_t now = clock();
    const int64_t hour = 3600 * 1000;
    // Content: by age, then the oldest beyond the total size.
    Statement old(db, "DELETE FROM contents WHERE created < ?");
    // With contentHours at 0 the cutoff is INT64_MAX, so contents kept under an earlier setting go
    // at once. With 24 hours it is now - 86400000.
    old.Bind(1, retention.contentHours > 0 ? now - retention.contentHours * hour : INT64_MAX);
    old.Step();
    Statement total(db, "SELECT COALESCE(SUM(size), 0) FROM contents");
    if (total.Step() == SQLITE_ROW) {
      const auto sum = static_cast<uint64_t>(total.Int(0));
      // The running sum goes from the newest job down: with a limit of 100 and contents of 40, 50
      // and 30 (newest first) it reads 40, 90, 120, so the third goes. kept stays unknown in this
      // case and the next makeRoom counts.
      if (sum > retention.contentBytes) {
        // The newest contents that fit the limit stay (a lower limit than the last run's).
        Statement trim(db,
                       "DELETE FROM contents WHERE job NOT IN (SELECT job FROM (SELECT job, "
                       "SUM(size) OVER (ORDER BY job DESC) AS running FROM contents) "
                       "WHERE running <= ?)");
        trim.Bind(1, static_cast<int64_t>(retention.contentBytes));
        trim.Step();
      } else {
        kept = sum;  // spares the next write its own count
      }
    }
    // Records: by age, then the oldest beyond the count.
    int64_t floor = 0;
    // floor is the lowest id that stays, and 0 means no limit asks for a deletion. The age limit
    // sets it to the first id created within the last recordDays * 24 hours.
    if (retention.recordDays > 0) {
      Statement first(db, "SELECT COALESCE(MIN(id), 0) FROM jobs WHERE created >= ?");
      first.Bind(1, now - retention.recordDays * 24 * hour);
      if (first.Step() == SQLITE_ROW) floor = first.Int(0);
      if (floor == 0) floor = INT64_MAX;  // every record is too old
    }
    // The row at offset records - 1 from the newest is the last to stay: for a limit of 3 and ids
    // 10, 9, 8, 7 the offset is 2 and the id 8, so 7 goes. With fewer records no row comes back
    // and floor stays. Where both limits are set, the higher floor, the stricter one, wins.
    if (retention.records > 0) {
      Statement nth(db, "SELECT id FROM jobs ORDER BY id DESC LIMIT 1 OFFSET ?");
      nth.Bind(1, static_cast<int64_t>(retention.records - 1));
      if (nth.Step() == SQLITE_ROW) floor = std::max(floor, nth.Int(0));
    }
    if (floor > 0) {
      // What refers to a job goes before the job itself, as no foreign key does it.
      for (const char* sql :
           {"DELETE FROM events WHERE job < ?", "DELETE FROM contents WHERE job < ?",
            "DELETE FROM jobs WHERE id < ?"}) {
        Statement drop(db, sql);
        drop.Bind(1, floor);
        const bool done = drop.Step() == SQLITE_DONE;
        // Contents that went with their records, or a delete that failed, make the sum taken above
        // unreliable.
        if (std::string_view(sql).find("contents") != std::string_view::npos &&
            (!done || sqlite3_changes(db) > 0)) {
          kept.reset();
        }
      }
    }
    // A file made with incremental auto-vacuum gives its free pages back (the rest reuse them).
    exec("PRAGMA incremental_vacuum");
    // The deletions went through the WAL too, so it is emptied last.
    checkpoint();
  }
};

Journal::Journal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
Journal::~Journal() = default;

std::unique_ptr<Journal> Journal::Open(const std::filesystem::path& file, Retention retention,
                                       Clock clock) {
  auto impl = std::make_unique<Impl>();
  impl->file = file;
  impl->retention = retention;
  impl->clock = clock ? std::move(clock) : Clock(systemNow);
  // Runs without the lock, as no other thread can reach the Impl yet. A file that cannot be used
  // leads to memory, not to an error for the caller; an empty File() shows it.
  impl->start();
  std::unique_ptr<Journal> journal(new Journal(std::move(impl)));
  // Applies the limits of this run to what an earlier one left behind.
  journal->Prune();
  return journal;
}

int64_t Journal::Add(const NewJob& job) {
  std::lock_guard lock(impl_->mu);
  return impl_->add(job);
}

bool Journal::Update(int64_t id, State state, std::string_view note, std::string_view spoolerJob,
                     std::string_view error) {
  std::lock_guard lock(impl_->mu);
  return impl_->update(id, state, note, spoolerJob, error);
}

// An unknown id and a failed read both give nullopt. Both queries run under one lock, so the
// history fits the state read with it. Events come by rowid, the order of writing, even when two
// share a millisecond.
std::optional<Job> Journal::Get(int64_t id) {
  std::lock_guard lock(impl_->mu);
  Statement one(impl_->db, std::string("SELECT ") + kJobColumns + " FROM jobs WHERE id = ?");
  one.Bind(1, id);
  if (one.Step() != SQLITE_ROW) return std::nullopt;
  Job job = readJob(one);
  Statement events(impl_->db, "SELECT at, state, note FROM events WHERE job = ? ORDER BY rowid");
  events.Bind(1, id);
  while (events.Step() == SQLITE_ROW) {
    job.history.push_back(
        Event{events.Int(0), StateNamed(events.Text(1)).value_or(State::kFailed), events.Text(2)});
  }
  return job;
}

// Newest first. before is the paging cursor: with ids 5, 4, 3 and a limit of 2, the first page
// ends at 4, and before = 4 gives 3. since is inclusive and until exclusive, so adjoining periods
// share no job. Empty printer and source, and times or ids of 0 or less, switch their condition
// off; origin is optional instead, so an empty origin can be asked for.
std::vector<Job> Journal::List(const Filter& filter) {
  std::string sql = std::string("SELECT ") + kJobColumns + " FROM jobs WHERE 1";
  // Each condition binds its value; no text of the filter enters the statement itself.
  if (filter.state) sql += " AND state = :state";
  if (!filter.printer.empty()) sql += " AND printer = :printer";
  if (!filter.source.empty()) sql += " AND source = :source";
  if (filter.origin) sql += " AND origin = :origin";
  if (filter.since > 0) sql += " AND created >= :since";
  if (filter.until > 0) sql += " AND created < :until";
  if (filter.before > 0) sql += " AND id < :before";
  sql += " ORDER BY id DESC LIMIT :limit";
  std::lock_guard lock(impl_->mu);
  Statement list(impl_->db, sql);
  if (filter.state) list.Bind(":state", StateName(*filter.state));
  list.Bind(":printer", filter.printer).Bind(":source", filter.source);
  if (filter.origin) list.Bind(":origin", *filter.origin);
  list.Bind(":since", filter.since).Bind(":until", filter.until).Bind(":before", filter.before);
  list.Bind(":limit", static_cast<int64_t>(std::clamp(filter.limit, 1, kMaxPage)));
  std::vector<Job> jobs;
  while (list.Step() == SQLITE_ROW) jobs.push_back(readJob(list));
  return jobs;
}

// nullopt covers an unknown job, content that was not kept or has been dropped, and a failed read
// alike.
std::optional<std::string> Journal::Content(int64_t id) {
  std::lock_guard lock(impl_->mu);
  Statement one(impl_->db, "SELECT bytes FROM contents WHERE job = ?");
  one.Bind(1, id);
  if (one.Step() != SQLITE_ROW) return std::nullopt;
  return one.Text(0);
}

// Oldest first: the queued jobs, and the sent ones that have a spooler job or an expiry. A sent
// job with neither is left out, although its state is not final.
std::vector<Job> Journal::Unfinished() {
  std::lock_guard lock(impl_->mu);
  Statement list(impl_->db, std::string("SELECT ") + kJobColumns +
                                " FROM jobs WHERE state = 'queued' OR (state = 'sent' AND "
                                "(spooler_job != '' OR expires != 0)) ORDER BY id");
  std::vector<Job> jobs;
  while (list.Step() == SQLITE_ROW) jobs.push_back(readJob(list));
  return jobs;
}

// A slot that exists is replaced, which gives the row a new rowid, so among equal times it usually
// counts as the latest in Keys and ForgetKeys.
bool Journal::SaveKey(const StoredKey& key) {
  std::lock_guard lock(impl_->mu);
  Statement save(impl_->db,
                 "INSERT OR REPLACE INTO idempotency_keys (slot, at, status, body) "
                 "VALUES (?, ?, ?, ?)");
  save.Bind(1, key.slot).Bind(2, key.at).Bind(3, static_cast<int64_t>(key.status));
  save.Bind(4, key.body);
  const int rc = save.Step();
  if (rc != SQLITE_DONE) {
    impl_->failed(rc, "an idempotency key");
    return false;
  }
  impl_->succeeded();
  return true;
}

// Oldest first, with rowid deciding between equal times; ForgetKeys uses the exact reverse to
// choose what stays.
std::vector<StoredKey> Journal::Keys() {
  std::lock_guard lock(impl_->mu);
  Statement all(impl_->db,
                "SELECT slot, at, status, body FROM idempotency_keys ORDER BY at, rowid");
  std::vector<StoredKey> keys;
  while (all.Step() == SQLITE_ROW) {
    keys.push_back(StoredKey{all.Text(0), all.Int(1), static_cast<int>(all.Int(2)), all.Text(3)});
  }
  return keys;
}

// Two limits in turn: keys older than before go, then those beyond the newest keep ones. A keep of
// 0 removes the rest as well. Failures are not reported; the rows stay until a later call.
void Journal::ForgetKeys(int64_t before, size_t keep) {
  std::lock_guard lock(impl_->mu);
  Statement old(impl_->db, "DELETE FROM idempotency_keys WHERE at < ?");
  old.Bind(1, before);
  old.Step();
  Statement over(impl_->db,
                 "DELETE FROM idempotency_keys WHERE rowid NOT IN (SELECT rowid FROM "
                 "idempotency_keys ORDER BY at DESC, rowid DESC LIMIT ?)");
  over.Bind(1, static_cast<int64_t>(keep));
  over.Step();
}

void Journal::Prune() {
  std::lock_guard lock(impl_->mu);
  impl_->prune();
}

// Returns a copy under the lock, because a write on another thread can clear the path when the
// journal falls back to memory.
std::filesystem::path Journal::File() const {
  std::lock_guard lock(impl_->mu);
  return impl_->file;
}

}  // namespace journal
