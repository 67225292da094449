/*
 * Looks up one row by id in a SQLite file and returns its status as a JSON value of the column's
 * own type. The connection and the statement last for one call, so each call sees what is
 * committed at that moment. Failures come back as null, not as an exception.
 */
#include "db_status.hpp"

#include "os_util.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <string>

namespace fake_docker {

Json read_db_status(const Json& spec) {
  try {
    const Json* table_v = get(spec, "table");
    const std::string table = table_v == nullptr ? "deployments" : table_v->get<std::string>();
    std::string bare;
    for (char c : table) {
      if (c != '_') bare += c;
    }
    // A table name can't be a bound parameter and goes into the SQL as text, so it is limited to
    // letters, digits and underscores.
    if (!is_alnum(bare)) return nullptr;
    const std::string uri = "file:" + spec.at("db").get<std::string>() + "?mode=ro";
    sqlite3* raw = nullptr;
    // The mode=ro in the URI narrows these flags: the file is opened read only and isn't created
    // when absent.
    const int rc = ::sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                                     nullptr);
    // SQLite may hand out a handle even when the open fails, so it is owned before rc is tested.
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, ::sqlite3_close);
    if (rc != SQLITE_OK) return nullptr;
    ::sqlite3_busy_timeout(db.get(), 10000);
    sqlite3_stmt* stmt_raw = nullptr;
    const std::string sql = "SELECT status FROM " + table + " WHERE id = ?";
    if (::sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt_raw, nullptr) != SQLITE_OK) return nullptr;
    // Declared after db and so destroyed first; sqlite3_close refuses while a statement is still
    // open.
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(stmt_raw, ::sqlite3_finalize);
    const Json* id = get(spec, "id");
    if (id == nullptr || id->is_null()) {
      ::sqlite3_bind_null(stmt.get(), 1);
    } else if (id->is_number_integer()) {
      ::sqlite3_bind_int64(stmt.get(), 1, id->get<long long>());
    } else if (id->is_number_float()) {
      ::sqlite3_bind_double(stmt.get(), 1, id->get<double>());
    } else {
      const std::string text = id->is_string() ? id->get<std::string>() : py_str(*id);
      ::sqlite3_bind_text(stmt.get(), 1, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    if (::sqlite3_step(stmt.get()) != SQLITE_ROW) return nullptr;
    switch (::sqlite3_column_type(stmt.get(), 0)) {
      case SQLITE_INTEGER: return static_cast<long long>(::sqlite3_column_int64(stmt.get(), 0));
      case SQLITE_FLOAT: return ::sqlite3_column_double(stmt.get(), 0);
      case SQLITE_TEXT:
        return std::string(reinterpret_cast<const char*>(::sqlite3_column_text(stmt.get(), 0)),
                           static_cast<size_t>(::sqlite3_column_bytes(stmt.get(), 0)));
      // SQL NULL and blobs both end up as null.
      default: return nullptr;
    }
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace fake_docker
