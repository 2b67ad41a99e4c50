#include "support/exit_join.hpp"

#include <boost/asio/thread_pool.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tessarine::support::exit_join {

namespace {

struct Registry {
    std::mutex mutex;
    std::condition_variable joined;
    std::vector<boost::asio::thread_pool*> live;
    std::vector<std::unique_ptr<boost::asio::thread_pool>> kept;
    std::size_t joining = 0;
    bool exiting = false;
};

// Never destroyed: pools may still be withdrawn while static objects are torn down.
Registry& registry()
{
    static auto* registry = new Registry;
    return *registry;
}

void join_all()
{
    auto& state = registry();
    std::vector<boost::asio::thread_pool*> pools;
    {
        std::lock_guard lock(state.mutex);
        state.exiting = true;
        pools.swap(state.live);
    }
    // Calls already running finish; queued ones no longer matter to a process that is ending.
    for (auto* pool : pools)
        pool->stop();
    for (auto* pool : pools)
        if (!pool->get_executor().running_in_this_thread())
            pool->join();
    std::unique_lock lock(state.mutex);
    state.joined.wait(lock, [&] { return state.joining == 0; });
}

}

void enrol(boost::asio::thread_pool& pool)
{
    static std::once_flag registered;
    std::call_once(registered, [] {
        // OpenSSL registers its exit clean-up on its first initialisation. Making sure that has
        // happened before registering ours puts ours first at exit.
        OPENSSL_init_crypto(0, nullptr);
        std::atexit(join_all);
    });
    auto& state = registry();
    std::lock_guard lock(state.mutex);
    state.live.push_back(&pool);
}

bool withdraw(boost::asio::thread_pool& pool)
{
    auto& state = registry();
    std::lock_guard lock(state.mutex);
    auto found = std::find(state.live.begin(), state.live.end(), &pool);
    if (found == state.live.end())
        return false;
    state.live.erase(found);
    return true;
}

void join_apart(boost::asio::thread_pool* pool)
{
    auto& state = registry();
    {
        std::lock_guard lock(state.mutex);
        ++state.joining;
    }
    std::thread([pool = std::unique_ptr<boost::asio::thread_pool>(pool), &state]() mutable {
        pool->join();
        pool.reset();
        std::lock_guard lock(state.mutex);
        --state.joining;
        state.joined.notify_all();
    }).detach();
}

void keep(boost::asio::thread_pool* pool)
{
    auto& state = registry();
    std::lock_guard lock(state.mutex);
    state.kept.emplace_back(pool);
}

}
