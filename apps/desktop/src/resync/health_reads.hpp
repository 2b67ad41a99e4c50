#pragma once

// The sync-health read the screens poll, shared by callers that ask at once: whoever asks while a
// read runs waits for the next one, which starts as soon as that one ends and answers everyone who
// asked meanwhile. Every answer is read after its caller asked, and however many screens poll at
// once, one read runs at a time.

#include "database.hpp"
#include "resync.hpp"
#include "support/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tessarine::resync {

class SyncHealthReads : public std::enable_shared_from_this<SyncHealthReads> {
public:
    using Answer = Result<SyncHealth, TextError>;
    using Read = std::function<Answer(database::Connection&)>;

    // `read` runs on a pooled connection: sync_health, unless a test watches its runs.
    explicit SyncHealthReads(database::Pool pool, Read read = sync_health);

    // Owned by a shared pointer: a read in progress keeps the object.
    [[nodiscard]] boost::asio::awaitable<Answer> read();

    // Callers waiting for the next read to start.
    std::size_t waiting();

private:
    static boost::asio::awaitable<void> serve(std::shared_ptr<SyncHealthReads>);

    database::Pool m_pool;
    Read m_read;
    std::mutex m_mutex;
    bool m_serving = false;
    std::vector<std::function<void(const Answer&)>> m_waiting;
};

}
