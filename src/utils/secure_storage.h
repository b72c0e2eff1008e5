// The operating system's credential store (Secret Service on Linux, Keychain on macOS).
#pragma once

#include <QString>

#include <memory>
#include <mutex>

namespace zm {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // Writes the secret under service and entry; throws std::runtime_error on failure.
    virtual void write(const QString& service, const QString& entry, const QString& secret) = 0;
};

#ifdef __APPLE__
// Through QtKeychain, never with a plain-text fallback.
class KeychainCredentialStore : public CredentialStore {
public:
    void write(const QString& service, const QString& entry, const QString& secret) override;
};
#else
// The freedesktop Secret Service (org.freedesktop.secrets) on the session bus, spoken over QtDBus:
// the secret crosses the bus encrypted in a Diffie-Hellman session, into the default collection.
// The item carries the label and attributes QtKeychain gave it, so an entry written by earlier
// versions is replaced, not duplicated. May be called on any thread; the whole write is bounded.
class SecretServiceCredentialStore : public CredentialStore {
public:
    static constexpr const char* DH_ALGORITHM = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
    static constexpr const char* PLAIN_ALGORITHM = "plain";

    explicit SecretServiceCredentialStore(int timeout_ms = 15000) : _timeout_ms(timeout_ms) {}
    void write(const QString& service, const QString& entry, const QString& secret) override;

    // The transfer algorithm the service granted to the last session this store opened (empty
    // before the first), for the tests that check the secret never crossed the bus in the clear.
    QString last_algorithm() const;

private:
    const int _timeout_ms;
    mutable std::mutex _mutex;
    QString _last_algorithm;  // under _mutex
};
#endif

std::shared_ptr<CredentialStore> default_credential_store();

}  // namespace zm
