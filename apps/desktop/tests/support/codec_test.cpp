/*
 * Tests Base64, digests, random bytes and UUIDs against fixed vectors and expected properties. The
 * codec and parser tests send accepted input there and back, then list inputs that must be
 * refused. The generator tests aim at shared state: threads drawing identifiers at once, and a
 * forked child that starts with a copy of its parent's memory.
 */
#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/uuid.hpp"
#include "support/test_support.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

namespace tessarine::support {
namespace {

TEST(Base64, StandardAndUrlSafeForms)
{
    struct Case {
        std::string_view plain, standard, url;
    };
    // The last row reaches the two characters in which the alphabets differ: the bytes fb ff bf
    // split into the six-bit values 62, 63, 62, 63.
    Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.plain), c.standard);
        EXPECT_EQ(base64url_encode(c.plain), c.url);
        auto back = base64_decode(c.standard);
        ASSERT_TRUE(back);
        EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
        auto url_back = base64url_decode(c.url);
        ASSERT_TRUE(url_back);
        EXPECT_EQ(std::string(url_back->begin(), url_back->end()), c.plain);
    }
    // Zh== fails on leftover bits: h is 33 (100001), and its low four bits belong to no byte, so
    // only Zg== may stand for f.
    for (auto bad : {"Zg=", "Z", "Zh==", "Zm9v!", "-_-_"})
        EXPECT_FALSE(base64_decode(bad)) << bad;
    for (auto bad : {"Z", "+/+/", "Zh"})
        EXPECT_FALSE(base64url_decode(bad)) << bad;
}

TEST(Crypto, KnownDigests)
{
    EXPECT_EQ(to_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(to_hex(sha384("abc")),
        "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
    auto a = random_bytes(32);
    auto b = random_bytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(constant_time_equal("secret", "secret"));
    EXPECT_FALSE(constant_time_equal("secret", "secreT"));
    EXPECT_FALSE(constant_time_equal("secret", "secret!"));
}

TEST(Uuid, VersionFourLowerCaseHyphenated)
{
    // More than one buffer of random bytes, on several threads at once.
    constexpr int per_thread = 1000;
    std::set<std::string> seen;
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < per_thread; ++i) {
                auto text = Uuid::v4().to_string();
                ASSERT_EQ(text.size(), 36u);
                EXPECT_EQ(text[14], '4');
                EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos);
                for (std::size_t at : {8u, 13u, 18u, 23u})
                    EXPECT_EQ(text[at], '-') << text;
                EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos);
                EXPECT_EQ(Uuid::parse(text)->to_string(), text);
                // The lock covers only the insert, so the threads generate and parse at the same
                // time.
                std::lock_guard lock(mutex);
                seen.insert(text);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // A repeated identifier would collapse in the set and leave fewer than 4000.
    EXPECT_EQ(seen.size(), 4u * per_thread);
}

TEST(Uuid, AForkedChildDoesNotRepeatItsParentsIdentifiers)
{
    (void)Uuid::v4(); // the buffer is filled before the fork
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it runs neither the remaining tests nor the test
    // program's exit handlers.
    if (child == 0) {
        auto text = Uuid::v4().to_string();
        (void)!::write(pipe_ends[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string from_child(36, '\0');
    // The parent has closed its own write end, so a child that dies before writing gives a read of
    // 0 here instead of an endless wait.
    ASSERT_EQ(::read(pipe_ends[0], from_child.data(), from_child.size()), 36);
    ::close(pipe_ends[0]);
    ::waitpid(child, nullptr, 0);
    // The parent draws its next identifier only now; if both went on from the same copied buffer,
    // the two would be equal.
    EXPECT_NE(Uuid::v4().to_string(), from_child);
}

TEST(Uuid, ReadsFourForms)
{
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (auto form : {"67e5504410b1426f9247bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
             "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        auto id = Uuid::parse(form);
        ASSERT_TRUE(id) << form;
        EXPECT_EQ(id->to_string(), canonical);
    }
    for (auto bad : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044_10b1_426f_9247_bb680e5fe0c8",
             "{67e55044-10b1-426f-9247-bb680e5fe0c8", "g7e5504410b1426f9247bb680e5fe0c8",
             "urn:uuid:67e5504410b1426f9247bb680e5fe0c8"})
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
}

}
}
