/*
 * Wraps SQLite connections, prepared statements and transactions so that database errors come back
 * as values. Connection::prepare takes a compiled statement from a cache keyed by SQL text or
 * compiles a new one, and the Statement puts it back when released. The cache and the connection's
 * flags sit in a ConnectionState shared by the connection and its statements, so a statement may
 * outlive its connection. Transactions run their BEGIN, COMMIT and savepoint texts through the
 * same cache; inside a FlatTransaction, nested ones only record whether changed rows were left in
 * place by a rollback.
 */
#include "support/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <string>
#include <unordered_map>

namespace tessarine::support::sqlite {

namespace detail {

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view> {}(text); }
};

// What a connection shares with its statements: the compiled statements waiting for reuse, keyed
// by their SQL text, and whether an error has made the connection unusable.
struct ConnectionState {
    // Beyond this many texts (only a text built at run time could get there) statements are
    // compiled for one use.
    static constexpr std::size_t max_texts = 512;
    // Copies of one text in use at the same time that are kept afterwards.
    static constexpr std::size_t max_idle_per_text = 4;

    // Statements point at these vectors as their home. The map keeps its elements in place when it
    // grows, but erasing an entry would leave those pointers dangling, so entries are emptied and
    // not removed.
    std::unordered_map<std::string, std::vector<sqlite3_stmt*>, TextHash, std::equal_to<>> idle;
    bool closed = false;
    bool broken = false;
    // Inside a FlatTransaction: nested transactions are no savepoints.
    bool flat = false;
    // A flat nested transaction was rolled back after it had changed a row.
    bool spoilt = false;

    void finalize_all()
    {
        for (auto& [text, statements] : idle) {
            for (auto* stmt : statements)
                sqlite3_finalize(stmt);
            statements.clear();
        }
        // A statement released from now on is finalized rather than put back into a cache that is
        // no longer used.
        closed = true;
    }
};

}

namespace {

bool breaks_connection(int code)
{
    // The low byte is the primary code: SQLITE_IOERR_READ is 266, and 266 & 0xff gives 10,
    // SQLITE_IOERR. SQLITE_READONLY_DBMOVED is compared whole, so that other read-only errors do
    // not count.
    switch (code & 0xff) {
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return true;
    default:
        return code == SQLITE_READONLY_DBMOVED;
    }
}

Error error_from(sqlite3* db, int code, detail::ConnectionState* state = nullptr)
{
    Error e;
    // The handle holds the error of its latest call, so this must run before another call on it.
    // Without a handle, or when it holds no code, the given code is used.
    e.code = db ? sqlite3_extended_errcode(db) : code;
    if (e.code == 0)
        e.code = code;
    e.message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    if (state && breaks_connection(e.code))
        state->broken = true;
    return e;
}

}

std::string_view library_version() { return sqlite3_libversion(); }

std::string Error::text() const { return fmt::format("error returned from database: (code: {}) {}", code, message); }

Result<Connection> Connection::open(const std::string& path, Mode mode)
{
    // NOMUTEX leaves out SQLite's own lock on the connection, so two threads must not use it at
    // the same time. With URI, a path starting with "file:" is read as a URI.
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
        // SQLite usually hands back a handle even when opening fails, and it must be closed; its
        // message has been copied by now. A null handle is ignored.
        sqlite3_close_v2(db);
        return std::unexpected(e);
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db, std::make_shared<detail::ConnectionState>());
}

Connection::Connection(Connection&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr))
    , m_state(std::move(other.m_state))
{
}

Connection& Connection::operator=(Connection&& other) noexcept
{
    if (this != &other) {
        close();
        m_db = std::exchange(other.m_db, nullptr);
        m_state = std::move(other.m_state);
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close()
{
    // A second call finds empty lists and a null handle and does nothing more. m_state is kept, so
    // is_broken still answers after closing.
    if (m_state)
        m_state->finalize_all();
    // Statements still in use keep the handle open until they end.
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

Result<void> Connection::exec(std::string_view sql)
{
    std::string owned(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(m_db, owned.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        Error e {sqlite3_extended_errcode(m_db), message ? message : sqlite3_errstr(rc)};
        sqlite3_free(message);
        if (breaks_connection(e.code))
            m_state->broken = true;
        return std::unexpected(e);
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql)
{
    auto& state = *m_state;
    auto found = state.idle.find(sql);
    if (found != state.idle.end() && !found->second.empty()) {
        // A statement in use is out of the list, so a second prepare of the same text gets another
        // copy instead of sharing rows and bindings.
        auto* stmt = found->second.back();
        found->second.pop_back();
        return Statement(stmt, m_db, m_state, &found->second);
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(m_db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK)
        return std::unexpected(error_from(m_db, rc, m_state.get()));
    // An empty text compiles to no statement; there is nothing to keep.
    std::vector<sqlite3_stmt*>* home = nullptr;
    // Once 512 texts are known, a new one gets no home and its statement is finalized after use; a
    // text already listed still has its home.
    if (stmt && found != state.idle.end())
        home = &found->second;
    else if (stmt && state.idle.size() < detail::ConnectionState::max_texts)
        home = &state.idle.try_emplace(std::string(sql)).first->second;
    return Statement(stmt, m_db, m_state, home);
}

Result<void> Connection::sync_commits()
{
    // The connection's journal, which is its write-ahead log once it has read in that mode; a
    // connection without one (a database in memory) has nothing to sync.
    sqlite3_file* log = nullptr;
    if (int rc = sqlite3_file_control(m_db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log); rc != SQLITE_OK)
        return std::unexpected(error_from(nullptr, rc, m_state.get()));
    if (!log || !log->pMethods)
        return {};
    if (int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL); rc != SQLITE_OK)
        return std::unexpected(error_from(nullptr, rc, m_state.get()));
    return {};
}

bool Connection::is_broken() const { return m_state && m_state->broken; }

std::int64_t Connection::changes() const { return sqlite3_changes64(m_db); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(m_db); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(m_db) == 0; }

Statement::Statement(Statement&& other) noexcept
    : m_stmt(std::exchange(other.m_stmt, nullptr))
    , m_db(other.m_db)
    , m_state(std::move(other.m_state))
    , m_home(std::exchange(other.m_home, nullptr))
{
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    if (this != &other) {
        release();
        m_stmt = std::exchange(other.m_stmt, nullptr);
        m_db = other.m_db;
        m_state = std::move(other.m_state);
        m_home = std::exchange(other.m_home, nullptr);
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release()
{
    if (!m_stmt)
        return;
    auto* stmt = std::exchange(m_stmt, nullptr);
    // Reset at once, also when the statement is not kept: a statement stopped between rows would
    // otherwise hold its read transaction open.
    if (m_home && m_state && !m_state->closed && m_home->size() < detail::ConnectionState::max_idle_per_text) {
        sqlite3_reset(stmt);
        // Drops the bound values too, so the next user starts with nulls and no pointer to lent
        // memory stays in the cache.
        sqlite3_clear_bindings(stmt);
        m_home->push_back(stmt);
    } else {
        sqlite3_finalize(stmt);
    }
    m_home = nullptr;
    m_state.reset();
}

Result<void> Statement::bind(int index, const Value& value) { return bind_value(index, value, false); }

Result<void> Statement::bind_lent(int index, const Value& value) { return bind_value(index, value, true); }

Result<void> Statement::bind_value(int index, const Value& value, bool lend)
{
    // With SQLITE_TRANSIENT, SQLite copies the data; with SQLITE_STATIC it keeps the pointer, so a
    // lent text or blob must stay alive and unchanged until it is bound anew or the statement is
    // reset or released.
    auto keep = lend ? SQLITE_STATIC : SQLITE_TRANSIENT;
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
                return sqlite3_bind_text64(m_stmt, index, v.data(), v.size(), keep, SQLITE_UTF8);
            else
                return sqlite3_bind_blob64(m_stmt, index, v.data(), v.size(), keep);
        },
        value);
    if (rc != SQLITE_OK)
        return std::unexpected(error_from(m_db, rc, m_state.get()));
    return {};
}

Result<void> Statement::bind(int index, std::string_view v)
{
    int rc = sqlite3_bind_text64(m_stmt, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK)
        return std::unexpected(error_from(m_db, rc, m_state.get()));
    return {};
}

Result<void> Statement::bind_lent_text(int index, std::string_view v)
{
    int rc = sqlite3_bind_text64(m_stmt, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK)
        return std::unexpected(error_from(m_db, rc, m_state.get()));
    return {};
}

Result<bool> Statement::step()
{
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    Error e = error_from(m_db, rc, m_state.get());
    // The error has been read by now; the reset ends the failed run so that the statement can be
    // stepped again, with its bindings kept.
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
    // Reading as text may convert the value and change its length, so the byte count is asked for
    // afterwards. Using that count keeps null bytes inside the text; NULL gives an empty string.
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
    // An empty blob and NULL both give a null pointer here and so empty Bytes; is_null tells them
    // apart.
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

namespace {

// BEGIN, COMMIT and ROLLBACK run on every request: they come from the statement cache too.
Result<void> run_once(Connection& db, std::string_view sql)
{
    TRY_ASSIGN(auto stmt, db.prepare(sql));
    TRY(stmt.step());
    return {};
}

}

Result<Transaction> Transaction::begin(Connection& db, Kind kind)
{
    if (db.in_transaction()) {
        // No SQL runs for a flat nested transaction; the count of row changes so far is kept for
        // rollback to compare.
        if (db.m_state->flat)
            return Transaction(db, true, sqlite3_total_changes64(db.m_db));
        // One name serves at every depth: RELEASE and ROLLBACK TO act on the newest savepoint of
        // that name, so nested transactions must end innermost first.
        TRY(run_once(db, "SAVEPOINT nested_transaction"));
        return Transaction(db, true);
    }
    TRY(run_once(db, kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
    return Transaction(db, false);
}

Transaction::Transaction(Transaction&& other) noexcept
    : m_db(other.m_db)
    , m_nested(other.m_nested)
    , m_open(std::exchange(other.m_open, false))
    , m_flat_from(other.m_flat_from)
{
}

Transaction::~Transaction()
{
    if (m_open)
        (void)rollback();
}

Result<void> Transaction::commit()
{
    // Cleared before the work, so the destructor does not roll back again, even when the commit
    // fails.
    m_open = false;
    // A flat one has nothing to release; once SQLite has ended the transaction it was in, its
    // writes are gone, and it fails as a savepoint's release does.
    if (m_flat_from && m_db->in_transaction())
        return {};
    if (m_nested)
        return run_once(*m_db, "RELEASE nested_transaction");
    auto result = run_once(*m_db, "COMMIT");
    // A COMMIT that fails, with SQLITE_BUSY for example, can leave the transaction open. It is
    // rolled back so that the connection can begin another, and the COMMIT's own error is
    // returned.
    if (!result && m_db->in_transaction())
        (void)run_once(*m_db, "ROLLBACK");
    return result;
}

Result<void> Transaction::rollback()
{
    m_open = false;
    // With 10 changes counted at begin and 12 now, two changes were made that cannot be undone on
    // their own.
    if (m_flat_from) {
        // Rows changed and then not taken back: the whole transaction must go.
        if (sqlite3_total_changes64(m_db->m_db) != *m_flat_from)
            m_db->m_state->spoilt = true;
        return {};
    }
    // SQLite ends the transaction by itself on some errors, and a ROLLBACK after that would fail.
    if (!m_db->in_transaction())
        return {};
    if (m_nested) {
        // ROLLBACK TO undoes the changes but leaves the savepoint in place, so RELEASE must follow
        // to remove it.
        TRY(run_once(*m_db, "ROLLBACK TO nested_transaction"));
        return run_once(*m_db, "RELEASE nested_transaction");
    }
    return run_once(*m_db, "ROLLBACK");
}

// Only sets flags and runs no SQL. The former values are kept because these scopes can nest, and
// spoilt starts as false so that it tells of this scope alone.
FlatTransaction::FlatTransaction(Connection& db)
    : m_state(db.m_state)
    , m_was_flat(std::exchange(m_state->flat, true))
    , m_was_spoilt(std::exchange(m_state->spoilt, false))
{
}

FlatTransaction::~FlatTransaction()
{
    m_state->flat = m_was_flat;
    // A spoilt inner scope also spoils the one around it: false before and true inside leaves
    // true.
    m_state->spoilt = m_was_spoilt || m_state->spoilt;
}

bool FlatTransaction::spoilt() const { return m_state->spoilt; }

}
