// The Fernet token reader and the remembered-credentials file. The first byte chooses what the
// rest is:
//   0  a token for Fernet::decrypt under a fixed key, and text for the strict Base64 reader
//   1  the whole credentials file, read by load_credentials
//   2  the JSON inside a valid token (the file is made from it), read by load_credentials
//   3  the key file, next to a valid credentials file
// Nothing may escape load_credentials; decrypt throws only FernetTokenError; the Base64 reader
// accepts only text it would itself write.
#include "fuzz_support.h"
#include "utils/fernet.h"
#include "utils/remembered_credentials.h"

#include <QFile>
#include <QFileInfo>

namespace {

const QByteArray KEY = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
const QByteArray IV = QByteArray(16, '\x41');
QString g_key_name, g_storage_name;  // the names SecureStorage gives its two files

void write_private(const QString& path, const QByteArray& data) {
    zmfuzz::write_file(path, data);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zmfuzz::set_up_process();
    const zm::SecureStorage probe(zmfuzz::fresh_folder("names"));
    g_key_name = QFileInfo(probe.key_file()).fileName();
    g_storage_name = QFileInfo(probe.storage_file()).fileName();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int mode = data[0] % 4;
    const QByteArray input = zmfuzz::bytes(data + 1, size - 1);

    if (mode == 0) {
        QByteArray decoded;
        if (zm::urlsafe_b64decode_strict(input, &decoded))
            ZMFUZZ_CHECK(zm::urlsafe_b64encode(decoded) == input, QString::fromLatin1(input.toHex()));
        try {
            const QByteArray plain = zm::Fernet(KEY).decrypt(input);
            (void)plain;
        } catch (const zm::FernetTokenError&) {}
        return 0;
    }

    // Both files are in place before the storage is made, so it makes no key of its own.
    const QString folder = zmfuzz::fresh_folder("credentials");
    const QString key_file = folder + "/" + g_key_name, storage_file = folder + "/" + g_storage_name;
    switch (mode) {
        case 1:
            write_private(key_file, KEY);
            write_private(storage_file, input);
            break;
        case 2:
            write_private(key_file, KEY);
            write_private(storage_file, zm::Fernet(KEY).encrypt_at_time(input, 1700000000, IV));
            break;
        default:
            write_private(key_file, input);
            write_private(storage_file, zm::Fernet(KEY).encrypt_at_time(
                                            zm::SecureStorage::credentials_json("a@b.example", "pw"), 1700000000, IV));
            break;
    }
    const zm::SecureStorage storage(folder);
    (void)storage.load_credentials().usable();
    return 0;
}
