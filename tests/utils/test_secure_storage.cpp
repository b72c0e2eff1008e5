// The remembered-credentials files: owner-only from their first byte, replaced whole, the JSON
// layout other implementations write, and every way loading can fail.
#include "support/console_capture.h"
#include "support/temp_dir.h"
#include "utils/fernet.h"
#include "utils/remembered_credentials.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

using namespace zm;

namespace {

// A token over the credentials object, written by another Fernet implementation (Python's
// cryptography package, json.dumps) with the key below.
const char OTHER_KEY[] = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
const char OTHER_TOKEN[] =
    "gAAAAABrIUNgASb6NEtIUl-LBNiXw1Y8XVyfouE82O4qE6YcbbGq83ffhY_n23OGfcQpp0UWxNNXYGFWRMtq94rESvSjayQSQZFZvDnxr0Il"
    "NBQ7mk9_vIPZwaIklrWd1ZK0VlY9auwDr3GdiVDcq2QK6s-uUyvCol39toQXNSmxseIFATsjsrzhPMjpUaSGusAWNW1vQvwfPadC0Skzmu"
    "YBi3DYw6j2b5_hSvmsO7JWkOcGRec7NCc=";
// What that token holds, byte for byte.
const char OTHER_JSON[] =
    R"({"email": "jos\u00e9@example.com", "password": "p\u00e4ss w\u00f6rd \ud83d\ude00 \"q\" \\ \t", "remember_me": true})";
const QString OTHER_EMAIL = QString::fromUtf8("jos\u00e9@example.com");
const QString OTHER_PASSWORD = QString::fromUtf8("p\u00e4ss w\u00f6rd \U0001F600 \"q\" \\ \t");

struct Created {
    QString path;
    unsigned mode;
    qint64 size;
};

unsigned mode_of(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

ino_t inode_of(const QString& path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_ino;
}

class SecureStorageTest : public ::testing::Test {
protected:
    void TearDown() override { SecureStorage::set_creation_observer_for_tests({}); }
    QString file(const char* name) const { return dir.filePath(name); }

    QTemporaryDir dir;
    zmtest::ConsoleCapture console;
};

}  // namespace

TEST_F(SecureStorageTest, FilesAreOwnerOnlyFromTheirFirstByteAndReplacedWhole) {
    const mode_t old_umask = ::umask(0);  // a permissive umask must not widen anything
    std::vector<Created> created;
    RememberedCredentials seen_while_writing;
    std::unique_ptr<SecureStorage> reader;
    SecureStorage::set_creation_observer_for_tests([&](const QString& path) {
        created.push_back({path, mode_of(path), QFileInfo(path).size()});
        if (reader && path.startsWith(reader->storage_file())) seen_while_writing = reader->load_credentials();
    });

    SecureStorage storage(dir.path());
    EXPECT_EQ(storage.key_file(), file(".zeltmoriva_key"));
    EXPECT_EQ(storage.storage_file(), file(".zeltmoriva_remember"));
    const QByteArray key = zmtest::read_file(storage.key_file());
    EXPECT_EQ(key.size(), 44);
    EXPECT_NO_THROW(Fernet{key});
    EXPECT_EQ(mode_of(storage.key_file()), 0600u);

    storage.save_credentials("ana@example.com", "first-pw", true);
    const ino_t first = inode_of(storage.storage_file());
    reader = std::make_unique<SecureStorage>(dir.path());
    storage.save_credentials("ana@example.com", "second-pw", true);
    ::umask(old_umask);

    // The key file, the first save and the second: each file was 0600 and empty when it appeared.
    ASSERT_EQ(created.size(), 3u);
    for (const Created& c : created) {
        EXPECT_EQ(c.mode, 0600u) << c.path.toStdString();
        EXPECT_EQ(c.size, 0) << c.path.toStdString();
    }
    // While the new file was being written, the old one was whole and in place.
    EXPECT_EQ(seen_while_writing.password.value_or("absent"), "first-pw");
    EXPECT_NE(inode_of(storage.storage_file()), first);
    EXPECT_EQ(mode_of(storage.storage_file()), 0600u);
    EXPECT_EQ(storage.load_credentials().password.value_or("absent"), "second-pw");
    // No scratch files stay behind, and neither saving nor a second instance touched the key.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
    EXPECT_EQ(zmtest::read_file(storage.key_file()), key);
}

TEST_F(SecureStorageTest, InteroperableJsonAndTokens) {
    // Ours, read with the key: exactly the text another implementation writes.
    SecureStorage storage(dir.path());
    storage.save_credentials(OTHER_EMAIL, OTHER_PASSWORD, true);
    const QByteArray token = zmtest::read_file(storage.storage_file());
    EXPECT_FALSE(token.endsWith('\n'));
    EXPECT_EQ(Fernet(zmtest::read_file(storage.key_file())).decrypt(token), QByteArray(OTHER_JSON));
    RememberedCredentials loaded = storage.load_credentials();
    EXPECT_EQ(loaded.email.value_or("absent"), OTHER_EMAIL);
    EXPECT_EQ(loaded.password.value_or("absent"), OTHER_PASSWORD);

    // Theirs loads here.
    zmtest::write_file(storage.key_file(), OTHER_KEY);
    zmtest::write_file(storage.storage_file(), OTHER_TOKEN);
    loaded = SecureStorage(dir.path()).load_credentials();
    EXPECT_EQ(loaded.email.value_or("absent"), OTHER_EMAIL);
    EXPECT_EQ(loaded.password.value_or("absent"), OTHER_PASSWORD);
    EXPECT_TRUE(console.starting_with("Could not").isEmpty());
}

TEST_F(SecureStorageTest, WhatLoadingAnswersForEveryKindOfFile) {
    SecureStorage storage(dir.path());
    const QByteArray key = zmtest::read_file(storage.key_file());
    const auto token_over = [&](const QByteArray& plain) { return Fernet(key).encrypt(plain); };
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::optional<QString> email, password;
        bool complaint;
    } cases[] = {
        {"no file", [&] { storage.clear_credentials(); }, {}, {}, false},
        {"remember_me false",
         [&] {
             zmtest::write_file(storage.storage_file(),
                                token_over(R"({"email": "a@b.cc", "password": "pw", "remember_me": false})"));
         },
         {},
         {},
         false},
        {"password missing",
         [&] { zmtest::write_file(storage.storage_file(), token_over(R"({"email": "a@b.cc", "remember_me": true})")); },
         QString("a@b.cc"),
         {},
         false},
        {"not JSON", [&] { zmtest::write_file(storage.storage_file(), token_over("email=a@b.cc")); }, {}, {}, true},
        {"damaged token",
         [&] {
             storage.save_credentials("a@b.cc", "pw-damaged", true);
             QByteArray t = zmtest::read_file(storage.storage_file());
             t[20] = t[20] == 'A' ? 'B' : 'A';
             zmtest::write_file(storage.storage_file(), t);
         },
         {},
         {},
         true},
        {"replaced key",
         [&] {
             storage.save_credentials("a@b.cc", "pw-rekeyed", true);
             zmtest::write_file(storage.key_file(), Fernet::generate_key());
         },
         {},
         {},
         true},
        {"key file gone",
         [&] {
             zmtest::write_file(storage.key_file(), key);
             storage.save_credentials("a@b.cc", "pw-nokey", true);
             QFile::remove(storage.key_file());
         },
         {},
         {},
         true},
    };
    for (const Case& c : cases) {
        zmtest::write_file(storage.key_file(), key);
        console.clear();
        c.prepare();
        const bool had_file = storage.has_stored_credentials();
        const RememberedCredentials loaded = storage.load_credentials();
        EXPECT_EQ(loaded.email, c.email) << c.name;
        EXPECT_EQ(loaded.password, c.password) << c.name;
        EXPECT_FALSE(loaded.usable()) << c.name;
        EXPECT_EQ(console.starting_with("Could not load credentials: ").size(), c.complaint ? 1 : 0) << c.name;
        EXPECT_EQ(storage.has_stored_credentials(), had_file) << c.name << ": loading never deletes";
        EXPECT_FALSE(console.lines().join('\n').contains("pw-")) << c.name;
    }
}

TEST_F(SecureStorageTest, ClearingAndSavingWithoutRemember) {
    SecureStorage storage(dir.path());
    const QByteArray key = zmtest::read_file(storage.key_file());
    storage.save_credentials("a@b.cc", "pw", true);
    EXPECT_TRUE(storage.has_stored_credentials());
    storage.save_credentials("a@b.cc", "pw", false);  // the same as clearing
    EXPECT_FALSE(storage.has_stored_credentials());
    storage.clear_credentials();  // nothing to clear: no complaint
    EXPECT_EQ(zmtest::read_file(storage.key_file()), key);
    EXPECT_TRUE(console.lines().isEmpty()) << console.lines().join('\n').toStdString();
}

TEST_F(SecureStorageTest, AFolderThatCannotHoldTheKeyOnlyMakesSavingFail) {
    SecureStorage storage(file("missing/folder"));
    EXPECT_FALSE(QFileInfo::exists(storage.key_file()));
    storage.save_credentials("a@b.cc", "pw-unsaved", true);
    EXPECT_EQ(console.starting_with("Could not save credentials: ").size(), 1);
    EXPECT_FALSE(storage.has_stored_credentials());
    EXPECT_FALSE(storage.load_credentials().email.has_value());
    EXPECT_FALSE(console.lines().join('\n').contains("pw-unsaved"));
}

// Anything but a regular file where one of the two files belongs is refused at once. A FIFO
// would otherwise hold the reader (start-up, with it) until someone writes into it.
TEST_F(SecureStorageTest, ANonRegularFileIsRefusedWithoutWaiting) {
    const auto fifo = [](const QString& path) {
        QFile::remove(path);
        ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    };
    const auto folder = [](const QString& path) {
        QFile::remove(path);
        ASSERT_TRUE(QDir().mkpath(path));
    };
    struct Case {
        const char* name;
        bool key;  // the key file is replaced, else the credentials file
        std::function<void(const QString&)> make;
        bool save;  // the operation tried: save, else load
        const char* complaint;
    } cases[] = {
        {"FIFO as the credentials file", false, fifo, false, "Could not load credentials: "},
        {"FIFO as the key file, loading", true, fifo, false, "Could not load credentials: "},
        {"FIFO as the key file, saving", true, fifo, true, "Could not save credentials: "},
        {"folder as the credentials file", false, folder, false, "Could not load credentials: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home;
        SecureStorage storage(home.path());
        storage.save_credentials("a@b.cc", "pw-special", true);
        const QString path = c.key ? storage.key_file() : storage.storage_file();
        c.make(path);
        console.clear();

        std::atomic<bool> done{false};
        RememberedCredentials loaded;
        std::thread reader([&] {
            if (c.save) storage.save_credentials("a@b.cc", "pw-special", true);
            else loaded = storage.load_credentials();
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const bool waited = !done;
        if (waited) {  // let it go: a writer opens and closes the FIFO
            const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        reader.join();
        EXPECT_FALSE(waited) << "the reader waited on the special file";
        EXPECT_FALSE(loaded.email.has_value());
        const QStringList complaints = console.starting_with(c.complaint);
        ASSERT_EQ(complaints.size(), 1) << console.lines().join('\n').toStdString();
        EXPECT_TRUE(complaints[0].contains("is not a regular file")) << complaints[0].toStdString();
    }
}

// A file of the two that others may read is still used, narrowed to its owner first, with a
// warning once.
TEST_F(SecureStorageTest, AFileOthersCanReadIsMadePrivateWithAWarning) {
    struct Case {
        const char* name;
        bool key;
        mode_t mode;
    } cases[] = {{"key file 0644", true, 0644}, {"key file 0604", true, 0604}, {"credentials file 0640", false, 0640}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home;
        SecureStorage storage(home.path());
        storage.save_credentials("a@b.cc", "pw-open", true);
        const QString path = c.key ? storage.key_file() : storage.storage_file();
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), c.mode), 0);
        console.clear();

        EXPECT_EQ(storage.load_credentials().password.value_or("absent"), "pw-open");
        EXPECT_EQ(mode_of(path), 0600u);
        const QString what = c.key ? "key file" : "credentials file";
        EXPECT_EQ(
            console.starting_with(QString("Warning: the %1 '%2' could be read by other users").arg(what, path)).size(),
            1)
            << console.lines().join('\n').toStdString();
        console.clear();
        EXPECT_EQ(storage.load_credentials().password.value_or("absent"), "pw-open");
        EXPECT_TRUE(console.lines().isEmpty()) << "warned once";
        EXPECT_FALSE(console.lines().join('\n').contains("pw-open"));
    }
}
