#include "utils/fernet.h"

#include <QDateTime>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace zm {
namespace {

constexpr unsigned char VERSION = 0x80;
constexpr int HEADER_SIZE = 1 + 8 + 16;  // version, timestamp, IV
constexpr int BLOCK = 16;
constexpr int MAC_SIZE = 32;

const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

QByteArray hmac_sha256(const unsigned char* key, const QByteArray& data) {
    QByteArray mac(MAC_SIZE, '\0');
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key, 16, reinterpret_cast<const unsigned char*>(data.constData()),
              static_cast<size_t>(data.size()), reinterpret_cast<unsigned char*>(mac.data()), &length) ||
        length != MAC_SIZE)
        throw std::runtime_error("HMAC-SHA256 failed");
    return mac;
}

}  // namespace

bool urlsafe_b64decode_strict(const QByteArray& text, QByteArray* out) {
    const int n = text.size();
    if (n % 4 != 0) return false;
    int padding = 0;
    if (n > 0 && text[n - 1] == '=') ++padding;
    if (n > 1 && text[n - 2] == '=') ++padding;
    QByteArray bytes;
    bytes.reserve(n / 4 * 3);
    for (int i = 0; i < n; i += 4) {
        const bool last = i + 4 == n;
        int v[4];
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + j];
            if (c == '=') {
                // Padding only in the last group, in its last `padding` places.
                if (!last || j < 4 - padding) return false;
                v[j] = 0;
                continue;
            }
            v[j] = sextet(c);
            if (v[j] < 0) return false;
        }
        const unsigned triple =
            (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        bytes.append(char((triple >> 16) & 0xff));
        if (last && padding == 2) {
            if (triple & 0xffff) return false;  // unused bits must be zero
        } else {
            bytes.append(char((triple >> 8) & 0xff));
            if (last && padding == 1) {
                if (triple & 0xff) return false;
            } else {
                bytes.append(char(triple & 0xff));
            }
        }
    }
    *out = bytes;
    return true;
}

QByteArray urlsafe_b64encode(const QByteArray& data) {
    QByteArray text;
    text.reserve((data.size() + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData());
    const int n = data.size();
    for (int i = 0; i < n; i += 3) {
        const int left = n - i;
        const unsigned triple =
            (unsigned(p[i]) << 16) | (left > 1 ? unsigned(p[i + 1]) << 8 : 0u) | (left > 2 ? unsigned(p[i + 2]) : 0u);
        text.append(ALPHABET[(triple >> 18) & 63]);
        text.append(ALPHABET[(triple >> 12) & 63]);
        text.append(left > 1 ? ALPHABET[(triple >> 6) & 63] : '=');
        text.append(left > 2 ? ALPHABET[triple & 63] : '=');
    }
    return text;
}

Fernet::Fernet(const QByteArray& key) {
    QByteArray raw;
    if (!urlsafe_b64decode_strict(key, &raw) || raw.size() != 32)
        throw FernetKeyError("Fernet key must be 32 url-safe base64-encoded bytes.");
    std::memcpy(_signing_key, raw.constData(), 16);
    std::memcpy(_encryption_key, raw.constData() + 16, 16);
    OPENSSL_cleanse(raw.data(), static_cast<size_t>(raw.size()));
}

Fernet::~Fernet() {
    OPENSSL_cleanse(_signing_key, sizeof _signing_key);
    OPENSSL_cleanse(_encryption_key, sizeof _encryption_key);
}

QByteArray Fernet::generate_key() {
    QByteArray raw(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), 32) != 1)
        throw std::runtime_error("the random source failed");
    const QByteArray key = urlsafe_b64encode(raw);
    OPENSSL_cleanse(raw.data(), static_cast<size_t>(raw.size()));
    return key;
}

QByteArray Fernet::encrypt(const QByteArray& data) const {
    QByteArray iv(BLOCK, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), BLOCK) != 1)
        throw std::runtime_error("the random source failed");
    return encrypt_at_time(data, static_cast<std::uint64_t>(QDateTime::currentSecsSinceEpoch()), iv);
}

QByteArray Fernet::encrypt_at_time(const QByteArray& data, std::uint64_t unix_time, const QByteArray& iv) const {
    if (iv.size() != BLOCK) throw std::invalid_argument("the IV must be 16 bytes");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, _encryption_key,
                                   reinterpret_cast<const unsigned char*>(iv.constData())) != 1)
        throw std::runtime_error("AES-128-CBC could not be set up");
    QByteArray ciphertext(data.size() + BLOCK, '\0');
    int written = 0, final_part = 0;
    auto* out = reinterpret_cast<unsigned char*>(ciphertext.data());
    if (EVP_EncryptUpdate(ctx.get(), out, &written, reinterpret_cast<const unsigned char*>(data.constData()),
                          data.size()) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + written, &final_part) != 1)
        throw std::runtime_error("AES-128-CBC encryption failed");
    ciphertext.resize(written + final_part);

    QByteArray token;
    token.reserve(HEADER_SIZE + ciphertext.size() + MAC_SIZE);
    token.append(char(VERSION));
    for (int shift = 56; shift >= 0; shift -= 8) token.append(char((unix_time >> shift) & 0xff));
    token.append(iv);
    token.append(ciphertext);
    token.append(hmac_sha256(_signing_key, token));
    return urlsafe_b64encode(token);
}

QByteArray Fernet::decrypt(const QByteArray& token) const {
    QByteArray raw;
    if (!urlsafe_b64decode_strict(token, &raw)) throw FernetTokenError("the token is not URL-safe Base64");
    if (raw.size() < HEADER_SIZE + BLOCK + MAC_SIZE) throw FernetTokenError("the token is too short");
    if (static_cast<unsigned char>(raw[0]) != VERSION) throw FernetTokenError("the token has an unknown version");
    const QByteArray signed_part = raw.left(raw.size() - MAC_SIZE);
    const QByteArray expected = hmac_sha256(_signing_key, signed_part);
    // Constant time: how much of the MAC matches tells an attacker nothing.
    if (CRYPTO_memcmp(expected.constData(), raw.constData() + signed_part.size(), MAC_SIZE) != 0)
        throw FernetTokenError("the token's signature does not match");

    const int ciphertext_size = signed_part.size() - HEADER_SIZE;
    if (ciphertext_size % BLOCK != 0) throw FernetTokenError("the token's payload is not whole blocks");
    const auto* iv = reinterpret_cast<const unsigned char*>(raw.constData() + 9);
    const auto* in = reinterpret_cast<const unsigned char*>(raw.constData() + HEADER_SIZE);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, _encryption_key, iv) != 1)
        throw std::runtime_error("AES-128-CBC could not be set up");
    QByteArray plain(ciphertext_size + BLOCK, '\0');
    int written = 0, final_part = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    if (EVP_DecryptUpdate(ctx.get(), out, &written, in, ciphertext_size) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + written, &final_part) != 1) {
        OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
        throw FernetTokenError("the token's padding is invalid");
    }
    plain.resize(written + final_part);
    return plain;
}

}  // namespace zm
