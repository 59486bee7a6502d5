#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace mra::radiodb {

// A status store operation failed: the file cannot be created or opened, is damaged, held
// locked by another process, or the disk is full. The message names the file and the reason.
class RadioDbError : public std::runtime_error {
 public:
  explicit RadioDbError(const std::string& message, int sqlite_code = 0)
      : std::runtime_error(message), sqlite_code_(sqlite_code) {}
  // SQLite's extended result code of the failure, 0 when SQLite did not report it.
  int sqlite_code() const { return sqlite_code_; }

 private:
  int sqlite_code_;
};

// One prepared statement with bound parameters; finalized when it goes out of scope.
class SqliteStatement {
 public:
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt, std::string path);

  SqliteStatement& bind(int index, std::string_view text);
  SqliteStatement& bind(int index, double value);
  SqliteStatement& bind_int64(int index, long long value);
  SqliteStatement& bind_blob(int index, std::string_view bytes);
  SqliteStatement& bind_null(int index);
  // Runs one step; true when a row is ready, false when the statement is done.
  bool step();
  bool column_is_null(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;
  long long column_int64(int index) const;
  std::string column_blob(int index) const;

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* s) const;
  };
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
  std::string path_;
};

// One connection to a database file, closed when it goes out of scope. Write transactions
// take the write lock at their start, so a file held by another process makes them wait up
// to the busy timeout and then fail, never half-way. Commits are not flushed to the disk one
// by one (synchronous=NORMAL): in WAL journal mode a killed process still loses nothing, a
// power cut may lose the last commits.
class SqliteConnection {
 public:
  // Opens (creating it if needed) the file; `max_page_count` > 0 caps its size in pages. `vfs`
  // names a registered SQLite VFS to open it through; empty: SQLite's default.
  SqliteConnection(const std::string& path, std::chrono::milliseconds busy_timeout,
                   long long max_page_count = 0, const std::string& vfs = {});

  void exec(const char* sql);
  // Runs a statement and returns the first column of its first row as text ("" when none).
  std::string query_text(const char* sql);
  SqliteStatement prepare(const char* sql);
  // Rows changed by the last statement of this connection.
  int changes() const;
  long long last_insert_rowid() const;
  bool in_transaction() const;
  // How long an operation waits for a file another process holds locked.
  void set_busy_timeout(std::chrono::milliseconds timeout);
  const std::string& path() const { return path_; }

  [[noreturn]] void fail(int rc, std::string_view doing) const;

 private:
  struct Close {
    void operator()(sqlite3* d) const;
  };
  std::string path_;
  std::unique_ptr<sqlite3, Close> db_;
};

// BEGIN IMMEDIATE now; ROLLBACK when left without commit(), so a failure leaves the file as
// it was.
class WriteTransaction {
 public:
  explicit WriteTransaction(SqliteConnection& db);
  ~WriteTransaction();
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  void commit();

 private:
  SqliteConnection& db_;
  bool done_ = false;
};

}  // namespace mra::radiodb
