// The version headers and the CA bundle restore. The first byte chooses:
//   even  the rest is reply header lines, one a line, which go on the wire as a reply's header
//         block (each line ended by CR LF, then the empty line) through the transport's header
//         parser (read_reply_headers) to check_version, which answers none, optional_update or
//         force_update, an update only for a version other than ours; a block the parser refuses
//         fails the call before any check
//   odd   the rest is the compiled-in copy of the CA bundle, restored because the shipped file
//         is missing (byte 1) or empty (byte 3): the restored file holds exactly those bytes, and
//         an empty copy restores nothing
#include "fuzz_support.h"
#include "sync/http_transport.h"
#include "utils/cert_handler.h"
#include "utils/version_checker.h"

#include <QFile>
#include <QSet>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zmfuzz::set_up_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const QByteArray input = zmfuzz::bytes(data + 1, size - 1);

    if (data[0] % 2 == 0) {
        zm::HttpHeaders headers;
        if (!zm::read_reply_headers(zmfuzz::header_block(input.split('\n')), headers)) return 0;
        static const zm::VersionChecker checker;
        const QVariantMap result = checker.check_version(headers.to_map());
        const QString action = result.value("action").toString();
        static const QSet<QString> actions{"none", "optional_update", "force_update"};
        ZMFUZZ_CHECK(actions.contains(action), action);
        if (action != "none") {
            const QString server = result.value("server_version").toString();
            ZMFUZZ_CHECK(!server.isEmpty() && server != checker.current_version(), server);
        }
        return 0;
    }

    const QString folder = zmfuzz::fresh_folder("certs");
    zm::CaBundleSource source;
    source.shipped_path = folder + "/cacert.pem";
    source.packaged_data = folder + "/packaged.pem";
    if (data[0] % 4 == 3) zmfuzz::write_file(source.shipped_path, QByteArray());
    zmfuzz::write_file(source.packaged_data, input);
    const QVariant bundle = zm::ensure_ca_bundle({}, source);
    if (input.isEmpty()) {
        ZMFUZZ_CHECK(!bundle.isValid(), bundle.toString());
    } else {
        ZMFUZZ_CHECK(bundle.isValid(), "no bundle restored");
        ZMFUZZ_CHECK(zmfuzz::read_file(bundle.toString()) == input, bundle.toString());
    }
    return 0;
}
