#include "support/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace tessarine::support::sqlite {

namespace {

Error error_from(sqlite3* db, int code)
{
    Error e;
    e.code = db ? sqlite3_extended_errcode(db) : code;
    if (e.code == 0)
        e.code = code;
    e.message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return e;
}

}

std::string Error::text() const { return fmt::format("error returned from database: (code: {}) {}", code, message); }

Result<Connection> Connection::open(const std::string& path, Mode mode)
{
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
    switch (mode) {
    case Mode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case Mode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case Mode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        Error e = error_from(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(e);
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : m_db(std::exchange(other.m_db, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept
{
    if (this != &other) {
        if (m_db)
            sqlite3_close_v2(m_db);
        m_db = std::exchange(other.m_db, nullptr);
    }
    return *this;
}

Connection::~Connection()
{
    if (m_db)
        sqlite3_close_v2(m_db);
}

Result<void> Connection::exec(std::string_view sql)
{
    std::string owned(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(m_db, owned.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        Error e {sqlite3_extended_errcode(m_db), message ? message : sqlite3_errstr(rc)};
        sqlite3_free(message);
        return std::unexpected(e);
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql)
{
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK)
        return std::unexpected(error_from(m_db, rc));
    return Statement(stmt, m_db);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(m_db); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(m_db); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(m_db) == 0; }

Statement::Statement(Statement&& other) noexcept
    : m_stmt(std::exchange(other.m_stmt, nullptr))
    , m_db(other.m_db)
{
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    if (this != &other) {
        if (m_stmt)
            sqlite3_finalize(m_stmt);
        m_stmt = std::exchange(other.m_stmt, nullptr);
        m_db = other.m_db;
    }
    return *this;
}

Statement::~Statement()
{
    if (m_stmt)
        sqlite3_finalize(m_stmt);
}

Result<void> Statement::bind(int index, const Value& value)
{
    int rc = std::visit(
        [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Null>)
                return sqlite3_bind_null(m_stmt, index);
            else if constexpr (std::is_same_v<T, std::int64_t>)
                return sqlite3_bind_int64(m_stmt, index, v);
            else if constexpr (std::is_same_v<T, double>)
                return sqlite3_bind_double(m_stmt, index, v);
            else if constexpr (std::is_same_v<T, std::string>)
                return sqlite3_bind_text64(m_stmt, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            else
                return sqlite3_bind_blob64(m_stmt, index, v.data(), v.size(), SQLITE_TRANSIENT);
        },
        value);
    if (rc != SQLITE_OK)
        return std::unexpected(error_from(m_db, rc));
    return {};
}

Result<void> Statement::bind(int index, std::string_view v)
{
    int rc = sqlite3_bind_text64(m_stmt, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK)
        return std::unexpected(error_from(m_db, rc));
    return {};
}

Result<bool> Statement::step()
{
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    Error e = error_from(m_db, rc);
    sqlite3_reset(m_stmt);
    return std::unexpected(e);
}

void Statement::reset()
{
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

int Statement::column_count() const { return sqlite3_column_count(m_stmt); }
bool Statement::is_null(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }
std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(m_stmt, column); }
double Statement::real(int column) const { return sqlite3_column_double(m_stmt, column); }

std::string Statement::text(int column) const
{
    auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    if (!data)
        return {};
    return std::string(data, static_cast<size_t>(sqlite3_column_bytes(m_stmt, column)));
}

std::optional<std::string> Statement::optional_text(int column) const
{
    if (is_null(column))
        return std::nullopt;
    return text(column);
}

std::optional<std::int64_t> Statement::optional_int64(int column) const
{
    if (is_null(column))
        return std::nullopt;
    return int64(column);
}

std::optional<double> Statement::optional_real(int column) const
{
    if (is_null(column))
        return std::nullopt;
    return real(column);
}

Bytes Statement::blob(int column) const
{
    auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_stmt, column));
    auto size = static_cast<size_t>(sqlite3_column_bytes(m_stmt, column));
    return data ? Bytes(data, data + size) : Bytes {};
}

Value Statement::value(int column) const
{
    switch (sqlite3_column_type(m_stmt, column)) {
    case SQLITE_INTEGER: return int64(column);
    case SQLITE_FLOAT: return real(column);
    case SQLITE_TEXT: return text(column);
    case SQLITE_BLOB: return blob(column);
    default: return Null {};
    }
}

Result<Transaction> Transaction::begin(Connection& db, Kind kind)
{
    TRY(db.exec(kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
    return Transaction(db);
}

Transaction::Transaction(Transaction&& other) noexcept
    : m_db(other.m_db)
    , m_open(std::exchange(other.m_open, false))
{
}

Transaction::~Transaction()
{
    if (m_open && m_db->in_transaction())
        (void)m_db->exec("ROLLBACK");
}

Result<void> Transaction::commit()
{
    m_open = false;
    auto result = m_db->exec("COMMIT");
    if (!result && m_db->in_transaction())
        (void)m_db->exec("ROLLBACK");
    return result;
}

Result<void> Transaction::rollback()
{
    m_open = false;
    if (!m_db->in_transaction())
        return {};
    return m_db->exec("ROLLBACK");
}

}
