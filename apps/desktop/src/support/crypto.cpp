#include "support/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>

namespace tessarine::support {

namespace {

// One digest context per thread, set up afresh for each digest rather than allocated each time.
EVP_MD_CTX* thread_context()
{
    thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context)
        std::abort();
    return context.get();
}

template<size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, const void* data, size_t size)
{
    std::array<std::uint8_t, N> out {};
    unsigned int length = 0;
    auto* context = thread_context();
    if (EVP_DigestInit_ex2(context, md, nullptr) != 1 || EVP_DigestUpdate(context, data, size) != 1
        || EVP_DigestFinal_ex(context, out.data(), &length) != 1 || length != N)
        std::abort();
    return out;
}

// Fetched once: naming a digest by its legacy handle makes OpenSSL look its implementation up
// again on every call, which costs more than hashing a token.
const EVP_MD* fetched(const char* name)
{
    const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md)
        std::abort();
    return md;
}

const EVP_MD* sha1_md()
{
    static const EVP_MD* md = fetched("SHA1");
    return md;
}

const EVP_MD* sha256_md()
{
    static const EVP_MD* md = fetched("SHA256");
    return md;
}

const EVP_MD* sha384_md()
{
    static const EVP_MD* md = fetched("SHA384");
    return md;
}

}

std::array<std::uint8_t, 20> sha1(std::string_view data) { return digest<20>(sha1_md(), data.data(), data.size()); }
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) { return digest<32>(sha256_md(), data.data(), data.size()); }
std::array<std::uint8_t, 32> sha256(std::string_view data) { return digest<32>(sha256_md(), data.data(), data.size()); }
std::array<std::uint8_t, 48> sha384(std::span<const std::uint8_t> data) { return digest<48>(sha384_md(), data.data(), data.size()); }
std::array<std::uint8_t, 48> sha384(std::string_view data) { return digest<48>(sha384_md(), data.data(), data.size()); }

void random_bytes(std::span<std::uint8_t> out)
{
    if (out.empty())
        return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        std::abort();
}

Bytes random_bytes(size_t count)
{
    Bytes out(count);
    random_bytes(out);
    return out;
}

std::string to_hex(std::span<const std::uint8_t> data)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (auto b : data) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

void secure_zero(void* data, size_t size)
{
    if (size != 0)
        OPENSSL_cleanse(data, size);
}

void secure_zero(std::string& secret)
{
    secure_zero(secret.data(), secret.capacity());
    secret.clear();
}

bool constant_time_equal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}
