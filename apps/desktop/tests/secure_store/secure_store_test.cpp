/*
 * Writes, reads and removes small files through the secure_store functions, and checks both the
 * answers and what is left on disk. The fixture's data folder takes the stored files, while home_a
 * and home_b stand for two accounts, chosen by pointing XDG_CONFIG_HOME at one of them. The
 * protection key is found through that variable, so a test can change account between two calls
 * and see the same files under another key. The last test leaves the store aside and checks the
 * atomic file writer alone.
 */
#include "secure_store.hpp"
#include "support/files.hpp"
#include "support/test_support.hpp"

#include <cstdlib>
#include <sys/stat.h>

namespace tessarine {
namespace {

using secure_store::SecureStorageError;
using Kind = SecureStorageError::Kind;

support::Bytes bytes_of(std::string_view text) { return support::Bytes(text.begin(), text.end()); }

// Built from pointer and length, since the secret bytes carry no terminator.
std::string text_of(const support::SecretBytes& secret)
{
    return std::string(reinterpret_cast<const char*>(secret.data()), secret.size());
}

// The mask drops the file type: a regular file's 0100600 becomes 0600. The structure starts
// zeroed, so a failed stat is recorded as a failure and gives 0.
mode_t permissions_of(const std::filesystem::path& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Each test is one user whose configuration folder (where the protection key lives) is its own.
class SecureStoreTest : public ::testing::Test {
protected:
    void SetUp() override { use_account(home_a); }
    // The setting holds for the whole process and outlasts the test, so SetUp makes it anew each
    // time.
    void use_account(const testing::TempDir& home) { setenv("XDG_CONFIG_HOME", home.path().c_str(), 1); }
    // Only computes the path, for whichever home is given, so a test can look for a key without
    // making one.
    std::filesystem::path key_path(const testing::TempDir& home) const { return home / "com.mirelock.agent/secure-storage.key"; }

    testing::TempDir home_a;
    testing::TempDir home_b;
    // Apart from both homes, so the same files can be read under either account.
    testing::TempDir data;
};

TEST_F(SecureStoreTest, WrittenBytesReadBackAndNothingButTheFileRemains)
{
    // The empty content must come back as a present, empty value and not as a missing file. 70000
    // bytes is more than 16 bits can count (65535).
    for (std::string content : {std::string("credential"), std::string(), std::string(70000, '\x01')}) {
        ASSERT_OK(secure_store::write(data.path(), "cloud-credential.bin", bytes_of(content)));
        // Two layers: the outer result tells failure, the optional inside tells whether there was
        // a file.
        ASSERT_OK_AND_ASSIGN(auto read, secure_store::read(data.path(), "cloud-credential.bin"));
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(text_of(*read), content);
        EXPECT_FALSE(std::filesystem::exists(data / "cloud-credential.bin.tmp"));
    }
    // The file holds the protected form, never the bytes themselves.
    ASSERT_OK(secure_store::write(data.path(), "cloud-credential.bin", bytes_of("plain secret text")));
    EXPECT_EQ(testing::read_file(data / "cloud-credential.bin").find("plain secret text"), std::string::npos);
    // Looks at the group and other bits alone: 0600 & 077 is 0, while 0640 & 077 would leave 040.
    EXPECT_EQ(permissions_of(data / "cloud-credential.bin") & 077, 0u);
    // A second write replaces the first, even over a leftover temporary file.
    testing::write_file(data / "cloud-credential.bin.tmp", "left over from a crash");
    ASSERT_OK(secure_store::write(data.path(), "cloud-credential.bin", bytes_of("second")));
    ASSERT_OK_AND_ASSIGN(auto second, secure_store::read(data.path(), "cloud-credential.bin"));
    EXPECT_EQ(text_of(second.value()), "second");
    EXPECT_FALSE(std::filesystem::exists(data / "cloud-credential.bin.tmp"));
}

TEST_F(SecureStoreTest, AMissingFileReadsAsNothingAndDeletesCleanly)
{
    ASSERT_OK_AND_ASSIGN(auto read, secure_store::read(data.path(), "absent.bin"));
    EXPECT_FALSE(read.has_value());
    // Removing what is not there succeeds, so a removal can be repeated.
    ASSERT_OK(secure_store::remove(data.path(), "absent.bin"));

    ASSERT_OK(secure_store::write(data.path(), "present.bin", bytes_of("x")));
    ASSERT_OK(secure_store::remove(data.path(), "present.bin"));
    EXPECT_FALSE(std::filesystem::exists(data / "present.bin"));
    // Reading nothing makes no key.
    testing::TempDir fresh_home;
    // The write above has already made a key under home_a, so only a home not yet used can show
    // this.
    use_account(fresh_home);
    ASSERT_OK_AND_ASSIGN(auto again, secure_store::read(data.path(), "absent.bin"));
    EXPECT_FALSE(again.has_value());
    EXPECT_FALSE(std::filesystem::exists(key_path(fresh_home)));
}

TEST_F(SecureStoreTest, TheKeyIsPrivateToItsOwnerAndOutsideTheDataFolder)
{
    ASSERT_OK(secure_store::write(data.path(), "device-identity.bin", bytes_of("seed")));
    ASSERT_TRUE(std::filesystem::is_regular_file(key_path(home_a)));
    EXPECT_EQ(permissions_of(key_path(home_a)), 0600u);
    EXPECT_EQ(permissions_of(key_path(home_a).parent_path()), 0700u);
    EXPECT_EQ(std::filesystem::file_size(key_path(home_a)), 32u);
    EXPECT_FALSE(std::filesystem::exists(key_path(home_a).string() + ".tmp"));
    // The key stays the same across writes: older files stay readable.
    auto key = testing::read_file(key_path(home_a));
    ASSERT_OK(secure_store::write(data.path(), "other.bin", bytes_of("other")));
    // Compares the whole key, as one replaced by another of the same length would still pass the
    // size check.
    EXPECT_EQ(testing::read_file(key_path(home_a)), key);
    ASSERT_OK_AND_ASSIGN(auto first, secure_store::read(data.path(), "device-identity.bin"));
    EXPECT_EQ(text_of(first.value()), "seed");

    // A key folder that others could enter is closed again.
    ::chmod(key_path(home_a).parent_path().c_str(), 0755);
    // The key already exists here, so the folder's mode has to be put right on a later write too,
    // not just when the folder is made.
    ASSERT_OK(secure_store::write(data.path(), "other.bin", bytes_of("other")));
    EXPECT_EQ(permissions_of(key_path(home_a).parent_path()), 0700u);
}

TEST_F(SecureStoreTest, FilesOfAnotherAccountOrAlteredFilesAreRefused)
{
    ASSERT_OK(secure_store::write(data.path(), "device-identity.bin", bytes_of("seed of account a")));
    auto original = testing::read_file(data / "device-identity.bin");

    // The data folder taken to another account, which has a key of its own.
    use_account(home_b);
    // This write gives account b its own key, so the read below meets a wrong key; the missing key
    // is tried separately after it.
    ASSERT_OK(secure_store::write(data.path(), "b.bin", bytes_of("b")));
    auto other_account = secure_store::read(data.path(), "device-identity.bin");
    ASSERT_FALSE(other_account.has_value());
    EXPECT_EQ(other_account.error().kind(), Kind::Protection);
    EXPECT_EQ(other_account.error().text(), "data protection failed: the protected bytes were made with another key or were altered");
    // An account without any key refuses it the same way.
    testing::TempDir no_key;
    use_account(no_key);
    auto keyless = secure_store::read(data.path(), "device-identity.bin");
    ASSERT_FALSE(keyless.has_value());
    EXPECT_EQ(keyless.error().kind(), Kind::Protection);

    // Back to the key that made the file. Under another one each case would be refused for its
    // key, and the alterations would go untested.
    use_account(home_a);
    // All but the last two contents come from the good file, changed by a single byte, cut or
    // lengthened. The empty file must be refused, unlike a missing one, which reads as nothing.
    struct Case {
        std::string name;
        std::string content;
    } cases[] = {
        {"one ciphertext bit flipped", [&] { auto c = original; c[14] ^= 1; return c; }()},
        {"tag altered", [&] { auto c = original; c.back() ^= 0x80; return c; }()},
        {"cut short", original.substr(0, original.size() - 1)},
        {"byte appended", original + "x"},
        {"unknown version", [&] { auto c = original; c[0] = 9; return c; }()},
        {"empty file", ""},
        {"plain bytes", "just some text, never protected"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_file(data / "device-identity.bin", c.content);
        auto read = secure_store::read(data.path(), "device-identity.bin");
        ASSERT_FALSE(read.has_value());
        // Only the shared beginning is compared, which leaves the rest free to differ from case to
        // case.
        EXPECT_TRUE(read.error().text().starts_with("data protection failed: ")) << read.error().text();
    }
    // With the good bytes back the read works again, so the refusals came from the contents and
    // left the key usable.
    testing::write_file(data / "device-identity.bin", original);
    ASSERT_OK_AND_ASSIGN(auto restored, secure_store::read(data.path(), "device-identity.bin"));
    EXPECT_EQ(text_of(restored.value()), "seed of account a");

    // A damaged key refuses too, and is never replaced behind the user's back.
    testing::write_file(key_path(home_a), "short");
    // The key now has 5 bytes where a good one has 32.
    auto damaged = secure_store::read(data.path(), "device-identity.bin");
    ASSERT_FALSE(damaged.has_value());
    EXPECT_EQ(damaged.error().kind(), Kind::Protection);
    // Writing must fail as well: it is the call that makes a key where none exists, so it is the
    // one that could overwrite the damaged one.
    EXPECT_FALSE(secure_store::write(data.path(), "new.bin", bytes_of("n")).has_value());
    EXPECT_EQ(testing::read_file(key_path(home_a)), "short");
}

TEST_F(SecureStoreTest, FileSystemFailuresCarryTheirOwnText)
{
    // A folder that does not exist: the store never creates it.
    auto missing = secure_store::write(data / "no-such-folder", "x.bin", bytes_of("x"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), Kind::Io);
    EXPECT_EQ(missing.error().text(), "credential storage I/O failed: No such file or directory");

    // A name that is a folder cannot be read as a file nor removed as one.
    std::filesystem::create_directories(data / "folder.bin" / "inside");
    auto read = secure_store::read(data.path(), "folder.bin");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), Kind::Io);
    EXPECT_TRUE(read.error().text().starts_with("credential storage I/O failed: ")) << read.error().text();
    // The inner folder matters here, because a removal that accepts empty folders would otherwise
    // succeed.
    auto removed = secure_store::remove(data.path(), "folder.bin");
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().kind(), Kind::Io);
    // A failed write leaves the previous file as it was.
    ASSERT_OK(secure_store::write(data.path(), "kept.bin", bytes_of("kept")));
    std::filesystem::create_directories(data / "kept.bin.tmp" / "blocker");
    // A folder with something in it stands at the temporary file's name. It can neither be opened
    // for writing nor be unlinked like a leftover file, so the write fails before kept.bin is
    // replaced.
    EXPECT_FALSE(secure_store::write(data.path(), "kept.bin", bytes_of("new")).has_value());
    ASSERT_OK_AND_ASSIGN(auto kept, secure_store::read(data.path(), "kept.bin"));
    EXPECT_EQ(text_of(kept.value()), "kept");
}

TEST_F(SecureStoreTest, SourceTokensUseTheirOwnFileAndOnlyValidNames)
{
    ASSERT_OK(secure_store::write_source_token(data.path(), "discord", bytes_of("token")));
    EXPECT_TRUE(std::filesystem::is_regular_file(data / "source-discord-token.bin"));
    ASSERT_OK_AND_ASSIGN(auto token, secure_store::read_source_token(data.path(), "discord"));
    EXPECT_EQ(text_of(token.value()), "token");
    // A hyphen is allowed in a name. This file is left in place for the count at the end.
    ASSERT_OK(secure_store::write_source_token(data.path(), "my-source", bytes_of("t")));
    ASSERT_OK(secure_store::delete_source_token(data.path(), "discord"));
    EXPECT_FALSE(std::filesystem::exists(data / "source-discord-token.bin"));
    ASSERT_OK(secure_store::delete_source_token(data.path(), "discord"));

    // Each name breaks the rule in its own way: empty, capital, digit, underscore, path, space,
    // line break, letter outside ASCII. "telegram\n" is wrong only in its last character.
    for (std::string name : {"", "Discord", "discord2", "disc_ord", "../x", "a b", "telegram\n", "é"}) {
        SCOPED_TRACE(name);
        auto written = secure_store::write_source_token(data.path(), name, bytes_of("t"));
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().kind(), Kind::InvalidName);
        EXPECT_EQ(written.error().text(), "credential name is not a valid source identifier");
        EXPECT_EQ(secure_store::read_source_token(data.path(), name).error().kind(), Kind::InvalidName);
        // Without its own name check, a delete would report success here, as it does for a token
        // that is not there.
        EXPECT_EQ(secure_store::delete_source_token(data.path(), name).error().kind(), Kind::InvalidName);
    }
    // Only the two valid tokens' files were ever made (the key lives elsewhere).
    std::size_t files = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(data.path()))
        ++files;
    // Two files were made and discord's was deleted, which leaves my-source's. A file made for a
    // refused name, or a leftover temporary one, would raise the count.
    EXPECT_EQ(files, 1u);
}

TEST(AtomicFiles, KeepingAnExistingFileRefusesToReplaceIt)
{
    testing::TempDir dir;
    auto path = dir / "file";
    ASSERT_OK(support::files::write_file_atomically(path, bytes_of("first"), {.mode = 0600, .replace_existing = false}));
    // The refusal has its own error, file_exists, so a caller can tell a file already there from a
    // disk failure.
    auto again = support::files::write_file_atomically(path, bytes_of("second"), {.mode = 0600, .replace_existing = false});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), std::errc::file_exists);
    EXPECT_EQ(testing::read_file(path), "first");
    EXPECT_EQ(permissions_of(path), 0600u);
}

}
}
