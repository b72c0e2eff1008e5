// Fernet against the published vectors, strict URL-safe Base64, and tampering.
#include "support/temp_dir.h"
#include "utils/fernet.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace zm;

namespace {

QJsonObject vectors() {
    const QByteArray text =
        zmtest::read_file(QStringLiteral(ZELTMORIVA_PROJECT_ROOT "/tests/utils/fernet_vectors.json"));
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    EXPECT_TRUE(doc.isObject()) << "fernet_vectors.json missing or unreadable";
    return doc.object();
}

}  // namespace

TEST(Fernet, GenerationVectorsAreReproducedByteForByte) {
    const QJsonArray cases = vectors().value("generate").toArray();
    ASSERT_FALSE(cases.isEmpty());
    for (const QJsonValue& value : cases) {
        const QJsonObject c = value.toObject();
        Fernet fernet(c.value("secret").toString().toLatin1());
        const QByteArray token = fernet.encrypt_at_time(c.value("src").toString().toUtf8(),
                                                        static_cast<std::uint64_t>(c.value("timestamp").toDouble()),
                                                        QByteArray::fromHex(c.value("iv_hex").toString().toLatin1()));
        EXPECT_EQ(token, c.value("token").toString().toLatin1());
        EXPECT_EQ(fernet.decrypt(token), c.value("src").toString().toUtf8());
    }
}

TEST(Fernet, EveryDecryptionVectorAnswersAsListed) {
    const QJsonArray cases = vectors().value("decrypt").toArray();
    ASSERT_GE(cases.size(), 11);
    for (const QJsonValue& value : cases) {
        const QJsonObject c = value.toObject();
        const std::string desc = c.value("desc").toString().toStdString();
        Fernet fernet(c.value("secret").toString().toLatin1());
        const QByteArray token = c.value("token").toString().toLatin1();
        if (c.value("valid").toBool()) {
            EXPECT_EQ(fernet.decrypt(token), c.value("plaintext").toString().toUtf8()) << desc;
        } else {
            EXPECT_THROW(fernet.decrypt(token), FernetTokenError) << desc;
        }
    }
}

TEST(Fernet, StrictUrlSafeBase64) {
    struct Case {
        const char* text;
        bool valid;
        QByteArray bytes;
    } cases[] = {
        {"", true, ""},
        {"Zg==", true, "f"},
        {"Zm8=", true, "fo"},
        {"Zm9v", true, "foo"},
        {"-_-_", true, QByteArray::fromHex("fbffbf")},
        {"Zg=", false, {}},       // length not a multiple of four
        {"Zg", false, {}},        // padding missing
        {"Zh==", false, {}},      // unused bits set
        {"Zm9=", false, {}},      // unused bits set
        {"Z===", false, {}},      // three padding characters
        {"Zg==Zg==", false, {}},  // padding inside
        {"Zg=a", false, {}},      // data after padding
        {"Zm9v\n", false, {}},    // line end
        {"Zm+v", false, {}},      // standard alphabet
        {"Zm/v", false, {}},
        {"Zm 9", false, {}},
    };
    for (const Case& c : cases) {
        QByteArray out = "untouched";
        EXPECT_EQ(urlsafe_b64decode_strict(c.text, &out), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(out, c.bytes) << c.text;
            EXPECT_EQ(urlsafe_b64encode(out), QByteArray(c.text)) << c.text;
        }
    }
}

TEST(Fernet, KeysRoundTripsAndEveryChangedByteIsRejected) {
    const QByteArray key = Fernet::generate_key();
    QByteArray raw;
    ASSERT_EQ(key.size(), 44);
    ASSERT_TRUE(urlsafe_b64decode_strict(key, &raw));
    EXPECT_EQ(raw.size(), 32);
    EXPECT_NE(Fernet::generate_key(), key);

    Fernet fernet(key);
    for (const QByteArray& data : {QByteArray(), QByteArray("x"), QByteArray(16, 'a'), QByteArray(1000, '\xff')}) {
        const QByteArray token = fernet.encrypt(data);
        EXPECT_EQ(fernet.decrypt(token), data);
        EXPECT_NE(fernet.encrypt(data), token);  // a fresh IV each time
    }

    const QByteArray token = fernet.encrypt("secret text");
    ASSERT_TRUE(urlsafe_b64decode_strict(token, &raw));
    for (int i = 0; i < raw.size(); ++i) {
        QByteArray changed = raw;
        changed[i] = char(changed[i] ^ 0x01);
        EXPECT_THROW(fernet.decrypt(urlsafe_b64encode(changed)), FernetTokenError) << "byte " << i;
    }
    EXPECT_THROW(Fernet(Fernet::generate_key()).decrypt(token), FernetTokenError);

    for (const QByteArray& bad : {QByteArray(), QByteArray("short"), QByteArray(32, '\xfb').toBase64(),
                                  urlsafe_b64encode(QByteArray(31, 'k')), urlsafe_b64encode(QByteArray(33, 'k'))})
        EXPECT_THROW(Fernet{bad}, FernetKeyError) << bad.toStdString();
}
