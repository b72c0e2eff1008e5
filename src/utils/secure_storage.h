// The operating system's credential store (Secret Service on Linux, Keychain on macOS).
#pragma once

#include <QString>

#include <memory>

namespace zm {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // Writes the secret under service and entry; throws std::runtime_error on failure.
    virtual void write(const QString& service, const QString& entry, const QString& secret) = 0;
};

// Through QtKeychain, never with a plain-text fallback.
class KeychainCredentialStore : public CredentialStore {
public:
    void write(const QString& service, const QString& entry, const QString& secret) override;
};

std::shared_ptr<CredentialStore> default_credential_store();

}  // namespace zm
