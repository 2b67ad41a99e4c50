#pragma once

// What a statement costs, counted without a clock: the most virtual-machine steps that any run of
// a statement beginning with the given text took while this watched the connection.

#include "support/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

namespace tessarine::testing {

class StatementSteps {
public:
    StatementSteps(support::sqlite::Connection& connection, std::string prefix)
        : m_connection(connection), m_prefix(std::move(prefix))
    {
        sqlite3_trace_v2(m_connection.handle(), SQLITE_TRACE_PROFILE, &StatementSteps::profile, this);
    }
    ~StatementSteps() { stop(); }
    StatementSteps(const StatementSteps&) = delete;
    StatementSteps& operator=(const StatementSteps&) = delete;

    void stop() { sqlite3_trace_v2(m_connection.handle(), 0, nullptr, nullptr); }

    // -1 while no such statement has run.
    int most() const { return m_most; }

private:
    // Read when each run ends.
    static int profile(unsigned, void* context, void* statement, void*)
    {
        auto* self = static_cast<StatementSteps*>(context);
        auto* stmt = static_cast<sqlite3_stmt*>(statement);
        if (std::string_view(sqlite3_sql(stmt)).starts_with(self->m_prefix))
            self->m_most = std::max(self->m_most, sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1));
        return 0;
    }

    support::sqlite::Connection& m_connection;
    std::string m_prefix;
    int m_most = -1;
};

}
