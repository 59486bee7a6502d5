/*
 * Wraps the SQLite C interface in owning objects that report errors as exceptions. A connection
 * opens the file and prepares statements; a statement has its parameters bound, is stepped, and
 * has its columns read after each step that returned true. Result codes that signal failure end in
 * fail_with(), which builds the RadioDbError. A write transaction borrows a connection, which
 * therefore has to outlive it.
 */
#include "radiodb/sqlite_connection.h"

#include <sqlite3.h>

namespace mra::radiodb {

namespace {

// The handle's message describes its most recent call, so this must run before anything else uses
// the connection. Without a handle only the general text for the code is available. A locked file
// reads like "a statement on radio-outbox failed: database is locked (SQLite code 5)".
[[noreturn]] void fail_with(sqlite3* db, int rc, const std::string& path, std::string_view doing) {
  const std::string reason = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw RadioDbError(std::string(doing) + " " + path + " failed: " + reason + " (SQLite code " +
                     std::to_string(rc) + ")",
                     rc);
}

}  // namespace

// The result of finalizing is ignored because it only repeats the error of the last step, which
// step() has already thrown.
void SqliteStatement::Finalize::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
// close_v2 puts off the real closing until the last statement is finalized, so a statement may be
// destroyed after its connection object.
void SqliteConnection::Close::operator()(sqlite3* d) const { sqlite3_close_v2(d); }

SqliteStatement::SqliteStatement(sqlite3* db, sqlite3_stmt* stmt, std::string path)
    : db_(db), stmt_(stmt), path_(std::move(path)) {}

// Parameter indexes start at 1, column indexes at 0. SQLITE_TRANSIENT makes SQLite copy the text,
// so the caller's buffer need not live until step(). Bind before the first step: SQLite refuses to
// bind on a running statement.
SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
  const int rc = sqlite3_bind_text(stmt_.get(), index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail_with(db_, rc, path_, "binding a value for");
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_.get(), index, value);
  if (rc != SQLITE_OK) fail_with(db_, rc, path_, "binding a value for");
  return *this;
}

SqliteStatement& SqliteStatement::bind_int64(int index, long long value) {
  const int rc = sqlite3_bind_int64(stmt_.get(), index, value);
  if (rc != SQLITE_OK) fail_with(db_, rc, path_, "binding a value for");
  return *this;
}

// Copies the bytes as well, and takes the length as 64 bits, so it is not narrowed.
SqliteStatement& SqliteStatement::bind_blob(int index, std::string_view bytes) {
  const int rc = sqlite3_bind_blob64(stmt_.get(), index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail_with(db_, rc, path_, "binding a value for");
  return *this;
}

SqliteStatement& SqliteStatement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_.get(), index);
  if (rc != SQLITE_OK) fail_with(db_, rc, path_, "binding a value for");
  return *this;
}

// An INSERT or DELETE does its work in the first call and returns false. Outside a transaction
// that call also commits, so a full disk or a held lock can show up here.
bool SqliteStatement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail_with(db_, rc, path_, "a statement on");
}

// Ask this before reading the column as another type, since the reported type is undefined after a
// conversion.
bool SqliteStatement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_.get(), index) == SQLITE_NULL;
}

double SqliteStatement::column_double(int index) const { return sqlite3_column_double(stmt_.get(), index); }

std::string SqliteStatement::column_text(int index) const {
  const auto* text = sqlite3_column_text(stmt_.get(), index);
  // The size is asked for after the text, because fetching the text may convert the value and
  // change its length in bytes.
  const int size = sqlite3_column_bytes(stmt_.get(), index);
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

long long SqliteStatement::column_int64(int index) const { return sqlite3_column_int64(stmt_.get(), index); }

std::string SqliteStatement::column_blob(int index) const {
  const void* data = sqlite3_column_blob(stmt_.get(), index);
  const int size = sqlite3_column_bytes(stmt_.get(), index);
  // A NULL and an empty blob both come back as a null pointer and so as an empty string;
  // column_is_null() tells them apart.
  return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), static_cast<size_t>(size));
}

SqliteConnection::SqliteConnection(const std::string& path, std::chrono::milliseconds busy_timeout,
                                   long long max_page_count, const std::string& vfs)
    : path_(path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 vfs.empty() ? nullptr : vfs.c_str());
  db_.reset(raw);  // a failed open still allocates a handle to close
  // Throwing here still closes the handle, because db_ is a finished member and is destroyed even
  // though the constructor fails.
  if (rc != SQLITE_OK) fail_with(raw, rc, path_, "opening");
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout.count()));
  exec("PRAGMA synchronous = NORMAL");
  if (max_page_count > 0) {
    // SQLite does not store this limit in the file, so each connection has to set it. With pages
    // of 4096 bytes, 1000 pages stop growth at 4,096,000 bytes.
    exec(("PRAGMA max_page_count = " + std::to_string(max_page_count)).c_str());
  }
}

void SqliteConnection::exec(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message);
  // The text can be freed unread, since fail() takes the message from the connection; freeing null
  // does nothing.
  sqlite3_free(message);
  if (rc != SQLITE_OK) fail(rc, "a statement on");
}

std::string SqliteConnection::query_text(const char* sql) {
  SqliteStatement statement = prepare(sql);
  return statement.step() ? statement.column_text(0) : std::string();
}

SqliteStatement SqliteConnection::prepare(const char* sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr);
  // Takes ownership before the check; after a failure raw is null and there is nothing to
  // finalize.
  SqliteStatement statement(db_.get(), raw, path_);
  if (rc != SQLITE_OK) fail(rc, "preparing a statement on");
  return statement;
}

int SqliteConnection::changes() const { return sqlite3_changes(db_.get()); }

long long SqliteConnection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }

// Autocommit is off between BEGIN and COMMIT or ROLLBACK. SQLite can also end a transaction itself
// after some errors, such as a full disk, and this shows it.
bool SqliteConnection::in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

void SqliteConnection::set_busy_timeout(std::chrono::milliseconds timeout) {
  sqlite3_busy_timeout(db_.get(), static_cast<int>(timeout.count()));
}

void SqliteConnection::fail(int rc, std::string_view doing) const { fail_with(db_.get(), rc, path_, doing); }

// If BEGIN fails, the constructor throws and the destructor never runs, so no rollback is tried
// for a transaction that did not start.
WriteTransaction::WriteTransaction(SqliteConnection& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

WriteTransaction::~WriteTransaction() {
  // A ROLLBACK with no open transaction would itself be an error, hence the second test.
  if (done_ || !db_.in_transaction()) return;
  try {
    db_.exec("ROLLBACK");
  } catch (const RadioDbError&) {
    // Closing the connection rolls back what is left.
  }
}

void WriteTransaction::commit() {
  db_.exec("COMMIT");
  // Set only after COMMIT succeeded; if it throws with the transaction still open, the destructor
  // rolls back.
  done_ = true;
}

}  // namespace mra::radiodb
