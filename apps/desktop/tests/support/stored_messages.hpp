#pragma once

// The signal store as a source reads it when it catches up, except that the first reads for one
// channel fail: as they do while the database stays locked past its busy timeout, or by an
// exception, as a read cut short by something its caller did not foresee.

#include "sources/source.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

namespace tessarine::testing {

class StoredMessagesFailingAtFirst final : public sources::StoredMessages {
public:
    enum class Failure { Locked, Throws };

    StoredMessagesFailingAtFirst(std::shared_ptr<sources::StoredMessages> store, std::string channel, int failures, Failure how)
        : m_store(std::move(store)), m_channel(std::move(channel)), m_failures(failures), m_how(how)
    {
    }

    boost::asio::awaitable<std::expected<sources::CatchUpOrigin, std::string>> catch_up_origin(
        std::string account_id, std::string channel_id) override
    {
        if (channel_id == m_channel && m_failed++ < m_failures) {
            if (m_how == Failure::Throws)
                throw std::runtime_error("the read broke off");
            co_return std::unexpected(std::string("database is locked"));
        }
        auto reading = m_store->catch_up_origin(std::move(account_id), std::move(channel_id));
        co_return co_await std::move(reading);
    }

    boost::asio::awaitable<std::expected<void, std::string>> mark_unfinished_catch_up(
        std::string account_id, std::string channel_id, std::optional<std::string> after) override
    {
        auto writing = m_store->mark_unfinished_catch_up(std::move(account_id), std::move(channel_id), std::move(after));
        co_return co_await std::move(writing);
    }

    boost::asio::awaitable<std::expected<void, std::string>> finish_catch_up(
        std::string account_id, std::string channel_id, std::string marked_at) override
    {
        auto writing = m_store->finish_catch_up(std::move(account_id), std::move(channel_id), std::move(marked_at));
        co_return co_await std::move(writing);
    }

private:
    std::shared_ptr<sources::StoredMessages> m_store;
    std::string m_channel;
    int m_failures;
    Failure m_how;
    std::atomic<int> m_failed {0};
};

}
