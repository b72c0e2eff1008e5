// Fernet tokens on OpenSSL: AES-128-CBC with PKCS#7 padding, authenticated with HMAC-SHA256,
// carried as URL-safe Base64 text. The format is the published one, so tokens and keys are
// interchangeable with every other correct implementation:
//
//   0x80 | timestamp (8 bytes, big-endian seconds) | IV (16) | ciphertext (n * 16) | HMAC (32)
//
// The key is 32 bytes in URL-safe Base64: the first half signs, the second half encrypts.
// Tokens are decrypted without an age limit (the timestamp is carried but not checked).
#pragma once

#include <QByteArray>

#include <cstdint>
#include <stdexcept>

namespace zm {

// A key that is not 32 bytes of strict URL-safe Base64.
class FernetKeyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A token that is malformed, was made with another key, or was changed.
class FernetTokenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Strict URL-safe Base64 (RFC 4648, section 5) with padding: the length is a multiple of four,
// only the URL-safe alphabet, at most two '=' and only at the end, unused bits zero. Returns
// false for anything else.
bool urlsafe_b64decode_strict(const QByteArray& text, QByteArray* out);
QByteArray urlsafe_b64encode(const QByteArray& data);

class Fernet {
public:
    // Throws FernetKeyError.
    explicit Fernet(const QByteArray& key);
    ~Fernet();
    Fernet(const Fernet&) = delete;
    Fernet& operator=(const Fernet&) = delete;

    // 32 bytes from OpenSSL's random source, as 44 characters of URL-safe Base64.
    static QByteArray generate_key();

    // A token for the data, stamped with the current time and a random IV.
    QByteArray encrypt(const QByteArray& data) const;
    // The same with a given time and IV (16 bytes): reproducible tokens for tests.
    QByteArray encrypt_at_time(const QByteArray& data, std::uint64_t unix_time, const QByteArray& iv) const;
    // The plaintext; throws FernetTokenError for any token that is not valid under this key.
    QByteArray decrypt(const QByteArray& token) const;

private:
    unsigned char _signing_key[16];
    unsigned char _encryption_key[16];
};

}  // namespace zm
