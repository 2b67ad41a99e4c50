#pragma once

// Worker pools whose threads must end before the process's exit clean-up. OpenSSL frees its
// per-thread state (error queue, random generators) when a thread ends, and at exit drops what
// threads still alive hold; a pool kept alive to the end (its owner's coroutine was abandoned
// with its runtime, say) would leave that state behind. At exit, before OpenSSL's clean-up,
// every enrolled pool still owned is stopped and joined, and the joins already under way finish.

namespace boost::asio {
class thread_pool;
}

namespace tessarine::support::exit_join {

// Called by the pool's owner right after making it.
void enrol(boost::asio::thread_pool& pool);

// Called by the owner before it joins the pool itself. False once the exit has taken the pool
// over: the owner then hands it on with keep() instead of joining or destroying it.
[[nodiscard]] bool withdraw(boost::asio::thread_pool& pool);

// A join that runs on a thread of its own (an owner on one of the pool's threads cannot join
// them); the exit waits for it. The pool must already be withdrawn.
void join_apart(boost::asio::thread_pool* pool);

// Keeps a pool the exit is joining until the process ends.
void keep(boost::asio::thread_pool* pool);

}
