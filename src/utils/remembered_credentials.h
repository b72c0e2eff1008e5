// The "Remember me" memory of the login window: the e-mail and password in a Fernet token,
// kept in two files in the user's home folder.
//
//   ~/.zeltmoriva_key       one Fernet key, 44 characters of URL-safe Base64, no line end
//   ~/.zeltmoriva_remember  one Fernet token over {"email": ..., "password": ..., "remember_me": true}
//
// Both files are readable and writable by their owner only from their first byte on: they are
// created with mode 0600 and O_EXCL and never widened; one found readable by others (made by
// hand, say) is narrowed to 0600 when it is read, with a warning. Anything but a regular file
// in their place (a FIFO, a device, a folder) is refused without waiting on it. The credentials file
// is replaced whole (a new file beside it, renamed over the old one), so a crash leaves either
// the old or the new file. The key file is made once and never rotated or deleted here.
//
// Failures never escape: they print "Could not save/load/clear credentials: {error}" and the
// caller behaves as if nothing were remembered. Neither the password nor the key is printed.
#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace zm {

// The pair load_credentials answers; a value is absent (not just empty) when it is not known.
struct RememberedCredentials {
    std::optional<QString> email;
    std::optional<QString> password;
    // Both present and non-empty: good enough to sign in with.
    bool usable() const { return email && password && !email->isEmpty() && !password->isEmpty(); }
};

class SecureStorage {
public:
    // Both files in the home folder; creates the key file with a fresh key if there is none.
    SecureStorage();
    // Both files in the given folder (tests).
    explicit SecureStorage(const QString& folder);

    const QString& key_file() const { return _key_file; }
    const QString& storage_file() const { return _storage_file; }

    // remember false: the same as clear_credentials. True: writes the credentials file.
    void save_credentials(const QString& email, const QString& password, bool remember);
    // Both absent when there is no file, it cannot be read or decrypted, or it does not say
    // remember_me true. A damaged file is left where it is.
    RememberedCredentials load_credentials() const;
    // Deletes the credentials file if present; the key file stays.
    void clear_credentials();
    // Whether the credentials file exists (its content is not checked).
    bool has_stored_credentials() const;

    // The JSON text stored in the token: members in this order, ", " and ": " between them,
    // everything outside printable ASCII written as \u escapes.
    static QByteArray credentials_json(const QString& email, const QString& password);

    // Called with the path of every file these operations create, right after its creation and
    // before its first byte is written (tests look at its mode then). Empty: no observer.
    static void set_creation_observer_for_tests(std::function<void(const QString& path)> observer);

private:
    void _ensure_key_file() const;
    QByteArray _read_key() const;

    QString _key_file;
    QString _storage_file;
};

}  // namespace zm
