#pragma once

// A thin RAII layer over SQLite's C interface. Statements bind with "?" placeholders and every
// failure is a value carrying SQLite's extended result code and message.

#include "support/crypto.hpp"
#include "support/result.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tessarine::support::sqlite {

struct Error {
    int code = 0;
    std::string message;
    // "error returned from database: (code: 2067) UNIQUE constraint failed: t.c"
    std::string text() const;
    bool is_constraint() const { return (code & 0xff) == 19; }
    bool is_busy() const { return (code & 0xff) == 5 || (code & 0xff) == 6; }
    // The disk took no write: full (SQLITE_FULL) or failing (SQLITE_IOERR).
    bool is_disk_failure() const { return (code & 0xff) == 13 || (code & 0xff) == 10; }
};

template<typename T>
using Result = std::expected<T, Error>;

// The release of the SQLite library linked into this program, "3.53.2" say.
std::string_view library_version();

struct Null {
    bool operator==(const Null&) const = default;
};
using Value = std::variant<Null, std::int64_t, double, std::string, Bytes>;

class Statement;

namespace detail {
struct ConnectionState;
}

class Connection {
public:
    enum class Mode { ReadWriteCreate, ReadWrite, ReadOnly };

    static Result<Connection> open(const std::string& path, Mode = Mode::ReadWriteCreate);
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs one or more statements without parameters.
    [[nodiscard]] Result<void> exec(std::string_view sql);
    // Each SQL text is compiled once per connection: a statement goes back to the connection when
    // it ends, reset and unbound, and the next prepare of the same text takes it again.
    [[nodiscard]] Result<Statement> prepare(std::string_view sql);

    // Puts every commit made so far on disk, this connection's and those of every other. In
    // write-ahead-log mode at synchronous = NORMAL a commit reaches the disk only with the next
    // checkpoint, and a power cut before it takes the commit back; this syncs the log, outside the
    // write lock, so other writers go on meanwhile. The log is written in order, so its sync holds
    // every earlier commit too.
    [[nodiscard]] Result<void> sync_commits();

    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    bool in_transaction() const;
    sqlite3* handle() const { return m_db; }
    // An error since opening said the file can no longer be used through this connection (I/O
    // failure, corruption, the file moved away): the connection should be closed, not reused.
    bool is_broken() const;

private:
    friend class Transaction;
    friend class FlatTransaction;
    Connection(sqlite3* db, std::shared_ptr<detail::ConnectionState> state) : m_db(db), m_state(std::move(state)) {}
    void close();
    sqlite3* m_db = nullptr;
    std::shared_ptr<detail::ConnectionState> m_state;
};

class Statement {
public:
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1 as in SQLite.
    [[nodiscard]] Result<void> bind(int index, const Value&);
    [[nodiscard]] Result<void> bind(int index, std::nullptr_t) { return bind(index, Value(Null {})); }
    [[nodiscard]] Result<void> bind(int index, std::int64_t v) { return bind(index, Value(v)); }
    [[nodiscard]] Result<void> bind(int index, int v) { return bind(index, Value(static_cast<std::int64_t>(v))); }
    [[nodiscard]] Result<void> bind(int index, bool v) { return bind(index, Value(static_cast<std::int64_t>(v))); }
    [[nodiscard]] Result<void> bind(int index, double v) { return bind(index, Value(v)); }
    [[nodiscard]] Result<void> bind(int index, std::string_view v);
    [[nodiscard]] Result<void> bind(int index, const char* v) { return bind(index, std::string_view(v)); }
    [[nodiscard]] Result<void> bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
    template<typename T>
    [[nodiscard]] Result<void> bind(int index, const std::optional<T>& v)
    {
        if (!v)
            return bind(index, nullptr);
        return bind(index, *v);
    }

    // Binds every argument in order, from parameter 1.
    template<typename... Args>
    [[nodiscard]] Result<void> bind_all(const Args&... args)
    {
        return bind_each<false>(args...);
    }

    // Binds as bind_all does, but lends SQLite each text instead of copying it: the arguments must
    // outlive every step and the statement's return to the connection. `execute` holds them that long.
    template<typename... Args>
    [[nodiscard]] Result<void> bind_all_lent(const Args&... args)
    {
        return bind_each<true>(args...);
    }

    // Binds as bind does, but lends SQLite a text or blob instead of copying it: it must outlive
    // every step and the statement's return to the connection.
    [[nodiscard]] Result<void> bind_lent(int index, const Value&);

    // true while a row is available, false when done.
    [[nodiscard]] Result<bool> step();
    void reset();

    int column_count() const;
    bool is_null(int column) const;
    std::int64_t int64(int column) const;
    double real(int column) const;
    std::string text(int column) const;
    std::optional<std::string> optional_text(int column) const;
    std::optional<std::int64_t> optional_int64(int column) const;
    std::optional<double> optional_real(int column) const;
    Bytes blob(int column) const;
    Value value(int column) const;

private:
    friend class Connection;
    template<bool lend, typename... Args>
    [[nodiscard]] Result<void> bind_each(const Args&... args)
    {
        int index = 0;
        Result<void> result;
        ((result = result ? bind_one<lend>(++index, args) : result), ...);
        return result;
    }
    template<bool lend, typename T>
    [[nodiscard]] Result<void> bind_one(int index, const T& v)
    {
        if constexpr (lend)
            return bind_lent(index, v);
        else
            return bind(index, v);
    }
    [[nodiscard]] Result<void> bind_lent_text(int index, std::string_view v);
    [[nodiscard]] Result<void> bind_value(int index, const Value&, bool lend);
    template<typename T>
    [[nodiscard]] Result<void> bind_lent(int index, const T& v)
    {
        if constexpr (std::is_convertible_v<const T&, std::string_view>)
            return bind_lent_text(index, std::string_view(v));
        else
            return bind(index, v);
    }
    template<typename T>
    [[nodiscard]] Result<void> bind_lent(int index, const std::optional<T>& v)
    {
        if (!v)
            return bind(index, nullptr);
        return bind_lent(index, *v);
    }
    Statement(sqlite3_stmt* stmt, sqlite3* db, std::shared_ptr<detail::ConnectionState> state, std::vector<sqlite3_stmt*>* home)
        : m_stmt(stmt), m_db(db), m_state(std::move(state)), m_home(home)
    {
    }
    void release();
    sqlite3_stmt* m_stmt = nullptr;
    sqlite3* m_db = nullptr;
    std::shared_ptr<detail::ConnectionState> m_state;
    // The connection's idle statements of the same text, where this one goes back; none when the
    // text is not kept.
    std::vector<sqlite3_stmt*>* m_home = nullptr;
};

// Prepares, binds and runs a statement to its end; answers the number of changed rows.
template<typename... Args>
[[nodiscard]] Result<std::int64_t> execute(Connection& db, std::string_view sql, const Args&... args)
{
    TRY_ASSIGN(auto stmt, db.prepare(sql));
    TRY(stmt.bind_all_lent(args...));
    while (true) {
        TRY_ASSIGN(bool row, stmt.step());
        if (!row)
            break;
    }
    return db.changes();
}

// Opens a transaction that rolls back unless committed. Immediate takes the write lock at once,
// which a transaction that reads before it writes needs to avoid a deadlock-prone upgrade. Begun on
// a connection that is already inside a transaction, it is a savepoint of that transaction: its
// rollback takes back its own writes only, and its commit leaves them to the outer transaction.
class Transaction {
public:
    enum class Kind { Deferred, Immediate };
    static Result<Transaction> begin(Connection&, Kind = Kind::Immediate);
    Transaction(Transaction&&) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    [[nodiscard]] Result<void> commit();
    [[nodiscard]] Result<void> rollback();
    Connection& connection() { return *m_db; }

private:
    Transaction(Connection& db, bool nested, std::optional<std::int64_t> flat_from = std::nullopt)
        : m_db(&db), m_nested(nested), m_flat_from(flat_from)
    {
    }
    Connection* m_db;
    bool m_nested = false;
    bool m_open = true;
    // Set when begun flat: the connection's count of changed rows at the beginning.
    std::optional<std::int64_t> m_flat_from;
};

// While one lives, a transaction begun inside the connection's open transaction is no savepoint.
// SQLite copies every page a savepoint changes into its journal, for a rollback of that savepoint
// alone; a transaction that is taken back whole when any part of it fails needs none of them. Such
// a transaction's commit does nothing (unless SQLite has ended the transaction it was in: then it
// fails, as a savepoint's would), and its rollback, once it has changed a row, leaves its writes in
// place and marks this as spoilt: the caller must then take back the whole transaction.
class FlatTransaction {
public:
    explicit FlatTransaction(Connection&);
    ~FlatTransaction();
    FlatTransaction(const FlatTransaction&) = delete;
    FlatTransaction& operator=(const FlatTransaction&) = delete;
    // A transaction begun inside it was rolled back after it had changed a row.
    bool spoilt() const;

private:
    std::shared_ptr<detail::ConnectionState> m_state;
    bool m_was_flat = false;
    bool m_was_spoilt = false;
};

}
