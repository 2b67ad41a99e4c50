// The cloud link's secrets are overwritten before any memory that held them is released. This
// program replaces the global allocation functions: while a watch is armed, every block handed back
// is looked through for the secrets under watch, so a copy released as it was is caught, whichever
// code made it.

#include "cloud/link_fixture.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace {

struct SecretWatch {
    static constexpr std::size_t slots = 4;
    // Written only while disarmed.
    std::array<std::string, slots> secrets;
    std::array<std::atomic<int>, slots> released_intact {};
    std::atomic<bool> armed {false};
};

SecretWatch watch;

void look_through(void* block) noexcept
{
    if (!block || !watch.armed.load(std::memory_order_acquire))
        return;
    std::size_t size = malloc_usable_size(block);
    for (std::size_t i = 0; i < SecretWatch::slots; ++i) {
        const auto& secret = watch.secrets[i];
        if (!secret.empty() && memmem(block, size, secret.data(), secret.size()))
            watch.released_intact[i].fetch_add(1, std::memory_order_relaxed);
    }
}

void* allocate(std::size_t size)
{
    if (void* block = std::malloc(size ? size : 1))
        return block;
    throw std::bad_alloc();
}

void release(void* block) noexcept
{
    look_through(block);
    std::free(block);
}

}

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }

namespace tessarine::testing {
namespace {

using cloud::CloudConnectionState;

class SecretCopiesTest : public CloudLinkTest {
protected:
    void TearDown() override
    {
        watch.armed = false;
        CloudLinkTest::TearDown();
    }

    // Watches the given secrets from now on. Views, so the call leaves no copy of its own.
    static void arm(std::initializer_list<std::string_view> secrets)
    {
        std::size_t i = 0;
        for (const auto& secret : secrets)
            watch.secrets.at(i++) = secret;
        for (auto& count : watch.released_intact)
            count = 0;
        watch.armed.store(true, std::memory_order_release);
    }

    static int disarm(std::size_t slot)
    {
        watch.armed.store(false, std::memory_order_release);
        return watch.released_intact.at(slot).load();
    }
};

TEST_F(SecretCopiesTest, TheCredentialAndTheAccessTokenAreWipedWhereverTheyWereCopied)
{
    // Long enough to be told apart from anything else in memory; set up before the watch starts,
    // as the set-up's own copies are the test's, not the link's.
    const std::string stored = "cred-" + std::string(48, 'c') + "-watched";
    const std::string access = "at-" + std::string(48, 'a') + "-watched";
    store_credential(stored);
    cloud().script("token", R"([{"kind":"token","token":")" + access + R"("}])");
    auto link_settings = settings();
    auto link_options = options();

    arm({stored, access});
    start_link(std::move(link_settings), std::move(link_options));
    // A whole token request and opening handshake, then everything of the connection released.
    ASSERT_TRUE(wait_for_state(CloudConnectionState::Connected));
    stop_link();
    EXPECT_EQ(disarm(0), 0) << "blocks released holding the credential";
    EXPECT_EQ(disarm(1), 0) << "blocks released holding the access token";

    // The watch itself sees a copy released as it was.
    arm({stored});
    auto* careless = new std::string(stored);
    // Kept from being optimised away with its allocation.
    asm volatile("" : : "r"(careless->data()) : "memory");
    delete careless;
    EXPECT_GT(disarm(0), 0);
}

}
}
