#include "utils/secure_storage.h"

#ifndef __APPLE__

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMap>
#include <QTimer>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <tuple>

namespace zm {
namespace {

// The Secret Struct of the Secret Service API: (oayays).
struct SecretStruct {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString content_type;
};

}  // namespace
}  // namespace zm

Q_DECLARE_METATYPE(zm::SecretStruct)

namespace zm {
namespace {

QDBusArgument& operator<<(QDBusArgument& arg, const SecretStruct& secret) {
    arg.beginStructure();
    arg << secret.session << secret.parameters << secret.value << secret.content_type;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, SecretStruct& secret) {
    arg.beginStructure();
    arg >> secret.session >> secret.parameters >> secret.value >> secret.content_type;
    arg.endStructure();
    return arg;
}

using StringMap = QMap<QString, QString>;

const QString SERVICE = "org.freedesktop.secrets";
const QString SERVICE_PATH = "/org/freedesktop/secrets";
const QString SERVICE_INTERFACE = "org.freedesktop.Secret.Service";
const QString COLLECTION_INTERFACE = "org.freedesktop.Secret.Collection";
const QString ITEM_INTERFACE = "org.freedesktop.Secret.Item";
const QString PROMPT_INTERFACE = "org.freedesktop.Secret.Prompt";
const QString SESSION_INTERFACE = "org.freedesktop.Secret.Session";
const QString NO_OBJECT = "/";  // no prompt needed, no such collection
const char NOT_ANSWERED[] = "credential store did not answer";

// The label and attributes QtKeychain's libsecret backend gave the entries (its schema
// "org.qt.keychain", which libsecret also writes as "xdg:schema", and text data as "plaintext"):
// the same set replaces those entries and keeps `secret-tool lookup server <service> user <entry>`
// finding them.
StringMap item_attributes(const QString& service, const QString& entry) {
    return {{"xdg:schema", "org.qt.keychain"}, {"user", entry}, {"server", service}, {"type", "plaintext"}};
}

void register_types() {
    static const bool registered = [] {
        qDBusRegisterMetaType<SecretStruct>();
        qDBusRegisterMetaType<StringMap>();
        qDBusRegisterMetaType<QList<QDBusObjectPath>>();
        return true;
    }();
    (void)registered;
}

// An error reply of the service, with its D-Bus error name.
class ServiceError : public std::runtime_error {
public:
    ServiceError(const QString& name, const QString& text) : std::runtime_error(text.toStdString()), name(name) {}
    const QString name;
};

// ---- the transfer keys of a "dh-ietf1024-sha256-aes128-cbc-pkcs7" session ---------------------

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct BnCtxFree {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("encryption of the secret failed: ") + what);
}

Bn new_bn() {
    Bn bn(BN_secure_new());
    require(bn != nullptr, "no memory");
    return bn;
}

// Diffie-Hellman over the 1024-bit MODP group of RFC 2409 (the second Oakley group, generator 2),
// the shared secret through HKDF-SHA256 (no salt, no info) into an AES-128 key.
class TransferKeys {
public:
    TransferKeys() : _ctx(BN_CTX_secure_new()), _prime(BN_get_rfc2409_prime_1024(nullptr)), _private(new_bn()) {
        require(_ctx && _prime, "no memory");
        // A private exponent in [2, p - 2].
        Bn range = new_bn();
        require(BN_copy(range.get(), _prime.get()) && BN_sub_word(range.get(), 3), "group");
        require(BN_priv_rand_range(_private.get(), range.get()) && BN_add_word(_private.get(), 2), "random");
    }

    QByteArray public_key() const {
        Bn generator = new_bn(), value = new_bn();
        require(BN_set_word(generator.get(), 2), "group");
        require(
            BN_mod_exp_mont_consttime(value.get(), generator.get(), _private.get(), _prime.get(), _ctx.get(), nullptr),
            "public key");
        return padded(value.get());
    }

    // The AES key from the service's public key.
    QByteArray derive_key(const QByteArray& peer) const {
        Bn theirs(BN_bin2bn(reinterpret_cast<const unsigned char*>(peer.constData()), peer.size(), nullptr));
        Bn upper = new_bn(), shared = new_bn();
        require(theirs && BN_copy(upper.get(), _prime.get()) && BN_sub_word(upper.get(), 1), "no memory");
        if (BN_cmp(theirs.get(), BN_value_one()) <= 0 || BN_cmp(theirs.get(), upper.get()) >= 0)
            throw std::runtime_error("the Secret Service sent an unusable public key");
        require(
            BN_mod_exp_mont_consttime(shared.get(), theirs.get(), _private.get(), _prime.get(), _ctx.get(), nullptr),
            "shared secret");
        QByteArray input = padded(shared.get());
        QByteArray key(16, '\0');
        std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
        std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> kctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr,
                                                                       EVP_KDF_CTX_free);
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, input.data(), static_cast<size_t>(input.size())),
            OSSL_PARAM_construct_end()};
        const bool derived = kctx && EVP_KDF_derive(kctx.get(), reinterpret_cast<unsigned char*>(key.data()),
                                                    static_cast<size_t>(key.size()), params) == 1;
        OPENSSL_cleanse(input.data(), static_cast<size_t>(input.size()));
        require(derived, "key derivation");
        return key;
    }

private:
    // Big-endian, padded to the prime's length.
    QByteArray padded(const BIGNUM* value) const {
        QByteArray bytes(BN_num_bytes(_prime.get()), '\0');
        require(BN_bn2binpad(value, reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()) == bytes.size(),
                "encoding");
        return bytes;
    }

    std::unique_ptr<BN_CTX, BnCtxFree> _ctx;
    Bn _prime;
    Bn _private;
};

// AES-128-CBC with PKCS#7 padding under a fresh random IV; returns {iv, ciphertext}.
std::pair<QByteArray, QByteArray> encrypt(const QByteArray& key, const QByteArray& plain) {
    QByteArray iv(16, '\0');
    require(RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), iv.size()) == 1, "random");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    QByteArray out(plain.size() + 16, '\0');
    int written = 0, last = 0;
    require(
        ctx &&
            EVP_EncryptInit_ex2(ctx.get(), EVP_aes_128_cbc(), reinterpret_cast<const unsigned char*>(key.constData()),
                                reinterpret_cast<const unsigned char*>(iv.constData()), nullptr) == 1 &&
            EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                              reinterpret_cast<const unsigned char*>(plain.constData()), plain.size()) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written, &last) == 1,
        "cipher");
    out.resize(written + last);
    return {iv, out};
}

// ---- the conversation with the service, every call within one deadline ------------------------

// Waits for a prompt's Completed signal (delivered to this thread's event loop).
class PromptWatch : public QObject {
    Q_OBJECT
public:
    bool completed = false;
    bool dismissed = false;
    QVariant result;

signals:
    void finished();

public slots:
    void on_completed(bool was_dismissed, const QDBusVariant& value) {
        completed = true;
        dismissed = was_dismissed;
        result = value.variant();
        emit finished();
    }
};

class Conversation {
public:
    Conversation(const QDBusConnection& bus, int timeout_ms) : _bus(bus), _deadline(timeout_ms) {}

    QList<QVariant> call(const QString& path, const QString& interface, const QString& method,
                         const QList<QVariant>& args = {}) {
        if (_deadline.hasExpired()) throw std::runtime_error(NOT_ANSWERED);
        QDBusMessage message = QDBusMessage::createMethodCall(SERVICE, path, interface, method);
        message.setArguments(args);
        const QDBusMessage reply = _bus.call(message, QDBus::Block, remaining_ms());
        if (reply.type() == QDBusMessage::ReplyMessage) return reply.arguments();
        const QString name = reply.errorName();
        if (name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Timeout" ||
            name == "org.freedesktop.DBus.Error.TimedOut")
            throw std::runtime_error(NOT_ANSWERED);
        if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner")
            throw ServiceError(name, "no Secret Service on the session bus (nothing provides " + SERVICE + ")");
        throw ServiceError(name,
                           QString("the Secret Service refused %1: %2 (%3)").arg(method, reply.errorMessage(), name));
    }

    // Shows the prompt at path (unless there is none) and waits for its answer; false when the
    // person dismissed it.
    bool prompt(const QString& path, QVariant* result = nullptr) {
        if (path == NO_OBJECT || path.isEmpty()) return true;
        PromptWatch watch;
        QEventLoop loop;
        QObject::connect(&watch, &PromptWatch::finished, &loop, &QEventLoop::quit);
        if (!_bus.connect(SERVICE, path, PROMPT_INTERFACE, "Completed", &watch, SLOT(on_completed(bool, QDBusVariant))))
            throw std::runtime_error("cannot watch the Secret Service's prompt: " +
                                     _bus.lastError().message().toStdString());
        try {
            call(path, PROMPT_INTERFACE, "Prompt", {QString()});  // no parent window
        } catch (...) {
            _bus.disconnect(SERVICE, path, PROMPT_INTERFACE, "Completed", &watch,
                            SLOT(on_completed(bool, QDBusVariant)));
            throw;
        }
        if (!watch.completed && !_deadline.hasExpired()) {
            QTimer::singleShot(remaining_ms(), &loop, &QEventLoop::quit);
            loop.exec();
        }
        _bus.disconnect(SERVICE, path, PROMPT_INTERFACE, "Completed", &watch, SLOT(on_completed(bool, QDBusVariant)));
        if (!watch.completed) {
            // Take the prompt off the screen; no answer awaited.
            _bus.send(QDBusMessage::createMethodCall(SERVICE, path, PROMPT_INTERFACE, "Dismiss"));
            throw std::runtime_error(NOT_ANSWERED);
        }
        if (result) *result = watch.result;
        return !watch.dismissed;
    }

    QDBusConnection& bus() { return _bus; }

private:
    int remaining_ms() const { return std::max<int>(1, static_cast<int>(_deadline.remainingTime())); }

    QDBusConnection _bus;
    QDeadlineTimer _deadline;
};

QString path_of(const QVariant& value) { return qvariant_cast<QDBusObjectPath>(value).path(); }

// An open transfer session, closed when it goes out of scope.
class TransferSession {
public:
    explicit TransferSession(Conversation& talk) : _talk(talk) {
        try {
            const QList<QVariant> reply = _talk.call(
                SERVICE_PATH, SERVICE_INTERFACE, "OpenSession",
                {SecretServiceCredentialStore::DH_ALGORITHM, QVariant::fromValue(QDBusVariant(_keys.public_key()))});
            _path = path_of(reply.value(1));
            _algorithm = SecretServiceCredentialStore::DH_ALGORITHM;
            try {
                _key = _talk_key(qvariant_cast<QDBusVariant>(reply.value(0)).variant().toByteArray());
            } catch (...) {
                close();
                throw;
            }
        } catch (const ServiceError& e) {
            // Like libsecret: the plain algorithm only when the service does not support the
            // encrypted one; any other failure is a failure.
            if (e.name != "org.freedesktop.DBus.Error.NotSupported") throw;
            const QList<QVariant> reply = _talk.call(
                SERVICE_PATH, SERVICE_INTERFACE, "OpenSession",
                {SecretServiceCredentialStore::PLAIN_ALGORITHM, QVariant::fromValue(QDBusVariant(QString()))});
            _path = path_of(reply.value(1));
            _algorithm = SecretServiceCredentialStore::PLAIN_ALGORITHM;
        }
        if (_path.isEmpty() || _path == NO_OBJECT) throw std::runtime_error("the Secret Service opened no session");
    }
    ~TransferSession() {
        OPENSSL_cleanse(_key.data(), static_cast<size_t>(_key.size()));
        close();
    }
    TransferSession(const TransferSession&) = delete;
    TransferSession& operator=(const TransferSession&) = delete;

    const QString& algorithm() const { return _algorithm; }

    SecretStruct encode(const QString& secret) const {
        QByteArray plain = secret.toUtf8();
        SecretStruct out{QDBusObjectPath(_path), {}, {}, "text/plain"};
        if (_algorithm == SecretServiceCredentialStore::PLAIN_ALGORITHM) {
            out.value = plain;
        } else {
            std::tie(out.parameters, out.value) = encrypt(_key, plain);
            OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
        }
        return out;
    }

private:
    void close() {
        // No answer awaited: the service also ends the session when this connection goes.
        if (!_path.isEmpty() && _path != NO_OBJECT)
            _talk.bus().send(QDBusMessage::createMethodCall(SERVICE, _path, SESSION_INTERFACE, "Close"));
    }

    QByteArray _talk_key(const QByteArray& peer) const {
        if (peer.isEmpty()) throw std::runtime_error("the Secret Service sent no public key");
        return _keys.derive_key(peer);
    }

    Conversation& _talk;
    TransferKeys _keys;
    QString _path;
    QString _algorithm;
    QByteArray _key;
};

// The default collection, created as libsecret creates it when there is none, and unlocked.
QString default_collection(Conversation& talk) {
    QString collection = path_of(talk.call(SERVICE_PATH, SERVICE_INTERFACE, "ReadAlias", {"default"}).value(0));
    if (collection.isEmpty() || collection == NO_OBJECT) {
        const QVariantMap properties{{COLLECTION_INTERFACE + ".Label", "Default keyring"}};
        const QList<QVariant> reply =
            talk.call(SERVICE_PATH, SERVICE_INTERFACE, "CreateCollection", {properties, QString("default")});
        collection = path_of(reply.value(0));
        if (collection.isEmpty() || collection == NO_OBJECT) {
            QVariant created;
            if (!talk.prompt(path_of(reply.value(1)), &created))
                throw std::runtime_error("there is no default keyring, and creating one was dismissed");
            collection = path_of(created);
        }
        if (collection.isEmpty() || collection == NO_OBJECT)
            throw std::runtime_error("there is no default keyring, and the Secret Service created none");
    }
    const QVariant locked = qvariant_cast<QDBusVariant>(talk.call(collection, "org.freedesktop.DBus.Properties", "Get",
                                                                  {COLLECTION_INTERFACE, QString("Locked")})
                                                            .value(0))
                                .variant();
    if (locked.toBool()) {
        const QList<QVariant> reply =
            talk.call(SERVICE_PATH, SERVICE_INTERFACE, "Unlock",
                      {QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(collection)})});
        if (!talk.prompt(path_of(reply.value(1))))
            throw std::runtime_error("the default keyring is locked, and unlocking it was dismissed");
    }
    return collection;
}

}  // namespace

void SecretServiceCredentialStore::write(const QString& service, const QString& entry, const QString& secret) {
    register_types();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        throw std::runtime_error("no session bus to reach the Secret Service: " +
                                 bus.lastError().message().toStdString());
    Conversation talk(bus, _timeout_ms);
    TransferSession session(talk);
    {
        const std::lock_guard<std::mutex> hold(_mutex);
        _last_algorithm = session.algorithm();
    }
    const QString collection = default_collection(talk);
    const QVariantMap properties{
        {ITEM_INTERFACE + ".Label", service},
        {ITEM_INTERFACE + ".Attributes", QVariant::fromValue(item_attributes(service, entry))}};
    const QList<QVariant> reply = talk.call(
        collection, COLLECTION_INTERFACE, "CreateItem",
        {properties, QVariant::fromValue(session.encode(secret)), true});  // replace an item with the same attributes
    if (!talk.prompt(path_of(reply.value(1)))) throw std::runtime_error("storing the entry was dismissed");
}

QString SecretServiceCredentialStore::last_algorithm() const {
    const std::lock_guard<std::mutex> hold(_mutex);
    return _last_algorithm;
}

std::shared_ptr<CredentialStore> default_credential_store() {
    static const auto store = std::make_shared<SecretServiceCredentialStore>();
    return store;
}

}  // namespace zm

#include "secure_storage.moc"

#else

namespace zm {

std::shared_ptr<CredentialStore> default_credential_store() {
    static const auto store = std::make_shared<KeychainCredentialStore>();
    return store;
}

}  // namespace zm

#endif
