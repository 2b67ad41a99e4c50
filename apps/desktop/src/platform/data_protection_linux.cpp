/*
 * Encrypts and decrypts small byte strings with OpenSSL, using a key file that it creates itself.
 * Both directions load the key and set up the cipher through the same helpers, so their settings
 * cannot drift apart. Encrypting may create the key, while decrypting needs one that already
 * exists. The key is read from disk on each call and not kept in between. Failures are returned as
 * refusals whose text names the step or the path.
 */
#include "platform/data_protection.hpp"

#include "platform/paths.hpp"
#include "support/files.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

// AES-256-GCM under a per-user key kept in the configuration folder, which is not part of the
// data folder. Blob: version byte, 12-byte nonce, ciphertext, 16-byte tag; the version byte is
// authenticated too.

namespace tessarine::platform::data_protection {

namespace {

inline constexpr std::string_view key_file_name = "secure-storage.key";
inline constexpr std::uint8_t blob_version = 1;
inline constexpr std::size_t key_bytes = 32;
inline constexpr std::size_t nonce_bytes = 12; // the GCM standard nonce size
inline constexpr std::size_t tag_bytes = 16;
// 1 + 12 + 16 = 29, so a 5-byte secret becomes a 34-byte blob.
inline constexpr std::size_t overhead_bytes = 1 + nonce_bytes + tag_bytes;

Error refused(std::string detail) { return Error {Error::Kind::Refused, std::move(detail)}; }

Error io_refusal(std::string_view what, const std::filesystem::path& path, const std::error_code& ec)
{
    return refused(std::string(what) + " " + path.string() + ": " + ec.message());
}

// Creates the folder if needed and returns it once it is known to be a directory. Decrypting comes
// through here too, so it can also create the folder, though not the key.
Result<std::filesystem::path, Error> key_folder()
{
    auto folder = paths::app_config_dir();
    if (!folder)
        return std::unexpected(refused("no configuration folder: " + folder.error().text()));
    std::error_code ec;
    std::filesystem::create_directories(folder->parent_path(), ec);
    if (ec)
        return std::unexpected(io_refusal("cannot create", folder->parent_path(), ec));
    // Only the owner may list or enter the folder that holds the key.
    if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(io_refusal("cannot create", *folder, {errno, std::generic_category()}));
    // mkdir also reports EEXIST when a plain file has that name, so what is there must be
    // inspected.
    struct stat info {};
    if (::stat(folder->c_str(), &info) != 0)
        return std::unexpected(io_refusal("cannot inspect", *folder, {errno, std::generic_category()}));
    if (!S_ISDIR(info.st_mode))
        return std::unexpected(refused(folder->string() + " is not a folder"));
    // The mask 077 picks the group and other bits: 0755 leaves 055 and is tightened, while 0700
    // leaves 0 and needs no call.
    if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0 && ::chmod(folder->c_str(), 0700) != 0)
        return std::unexpected(io_refusal("cannot restrict", *folder, {errno, std::generic_category()}));
    return *folder;
}

// Keeps three outcomes apart: an error, an empty optional when there is no file, and the key. A
// file of the wrong length is an error, so load_key does not go on to make a new key in its place.
Result<std::optional<support::SecretBytes>, Error> read_key(const std::filesystem::path& path)
{
    auto content = support::files::read_file_if_present(path);
    if (!content)
        return std::unexpected(io_refusal("cannot read", path, content.error()));
    if (!*content)
        return std::optional<support::SecretBytes>();
    support::SecretBytes key(std::move(**content));
    if (key.size() != key_bytes)
        return std::unexpected(refused("the key in " + path.string() + " is damaged"));
    return std::optional<support::SecretBytes>(std::move(key));
}

// The user's key; made on the first protection only, never when unprotecting.
Result<support::SecretBytes, Error> load_key(bool create)
{
    TRY_ASSIGN(auto folder, key_folder());
    auto path = folder / key_file_name;
    TRY_ASSIGN(auto existing, read_key(path));
    if (existing)
        return std::move(*existing);
    // A newly made key could not open an existing blob, so decrypting stops here.
    if (!create)
        return std::unexpected(refused("no key at " + path.string()));
    support::SecretBytes fresh(key_bytes);
    support::random_bytes(fresh.span());
    // Replacing an existing key would make every blob encrypted with it unreadable, so the write
    // must fail if the file is already there.
    auto written = support::files::write_file_atomically(path, fresh.view(), {.mode = 0600, .replace_existing = false});
    // Another start may have made the key first; whichever file won is the key.
    if (!written && written.error() != std::errc::file_exists)
        return std::unexpected(io_refusal("cannot write", path, written.error()));
    TRY_ASSIGN(auto stored, read_key(path));
    if (!stored)
        return std::unexpected(refused("the key at " + path.string() + " vanished"));
    return std::move(*stored);
}

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// Returns a context ready for data in either direction, with the version byte already fed in.
Result<std::unique_ptr<EVP_CIPHER_CTX, CipherFree>, Error> cipher(
    const support::SecretBytes& key, std::span<const std::uint8_t> nonce, bool encrypt)
{
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> context(EVP_CIPHER_CTX_new());
    // The cipher is chosen first, without key or nonce, because the nonce length has to be set
    // before the nonce is handed over.
    if (!context
        || EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1
        || EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) != 1)
        return std::unexpected(refused("the cipher could not be set up"));
    int ignored = 0;
    // A null output marks the byte as authenticated but not encrypted. It must come before the
    // data, and a different value would make the tag check fail.
    if (EVP_CipherUpdate(context.get(), nullptr, &ignored, &blob_version, 1) != 1)
        return std::unexpected(refused("the cipher could not be set up"));
    return context;
}

}

Result<support::Bytes, Error> protect(std::span<const std::uint8_t> bytes)
{
    // OpenSSL takes lengths as int. Leaving room for the overhead also keeps the finished blob
    // within the size that unprotect accepts.
    if (bytes.size() > std::size_t(INT32_MAX) - overhead_bytes)
        return std::unexpected(refused("too many bytes to protect"));
    TRY_ASSIGN(auto key, load_key(true));
    support::Bytes blob(overhead_bytes + bytes.size());
    blob[0] = blob_version;
    auto nonce = std::span(blob).subspan(1, nonce_bytes);
    // Written straight into the blob, where unprotect finds it. GCM must not see the same nonce
    // twice under one key, so each call draws a new one.
    support::random_bytes(nonce);
    TRY_ASSIGN(auto context, cipher(key, nonce, true));
    int written = 0, final_written = 0;
    std::uint8_t* out = blob.data() + 1 + nonce_bytes;
    // GCM output is as long as its input, so the tag goes right behind it. The tag can be fetched
    // only after the final step.
    if (EVP_EncryptUpdate(context.get(), out, &written, bytes.data(), int(bytes.size())) != 1
        || EVP_EncryptFinal_ex(context.get(), out + written, &final_written) != 1
        || std::size_t(written + final_written) != bytes.size()
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, int(tag_bytes), out + bytes.size()) != 1)
        return std::unexpected(refused("encryption failed"));
    return blob;
}

Result<support::SecretBytes, Error> unprotect(std::span<const std::uint8_t> blob)
{
    // The size test comes first, so that an empty blob is refused before its first byte is read.
    if (blob.size() < overhead_bytes || blob[0] != blob_version || blob.size() > std::size_t(INT32_MAX))
        return std::unexpected(refused("not a protected blob of this system"));
    TRY_ASSIGN(auto key, load_key(false));
    auto nonce = blob.subspan(1, nonce_bytes);
    // In a 34-byte blob the ciphertext is the 34 - 29 = 5 bytes from offset 13, and the tag starts
    // at offset 18.
    auto ciphertext = blob.subspan(1 + nonce_bytes, blob.size() - overhead_bytes);
    auto tag = blob.subspan(blob.size() - tag_bytes);
    TRY_ASSIGN(auto context, cipher(key, nonce, false));
    support::SecretBytes plain(ciphertext.size() + 1); // room for the empty case
    int written = 0, final_written = 0;
    // OpenSSL takes the expected tag through a non-const pointer but does not write it.
    support::Bytes expected_tag(tag.begin(), tag.end());
    // The final call compares the tag, so the tag must be set before it. Until that call succeeds
    // the decrypted bytes are unproven, and on failure they are not returned.
    if (EVP_DecryptUpdate(context.get(), plain.data(), &written, ciphertext.data(), int(ciphertext.size())) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, int(tag_bytes), expected_tag.data()) != 1
        || EVP_DecryptFinal_ex(context.get(), plain.data() + written, &final_written) != 1)
        return std::unexpected(refused("the protected bytes were made with another key or were altered"));
    // Drops the spare byte, so the result has exactly the length that was protected.
    plain.truncate(std::size_t(written + final_written));
    return plain;
}

}
