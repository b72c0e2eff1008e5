#include "support/child_process.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"
#include "utils/cert_handler.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zm;

namespace {

class CertTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(home.isValid()); }
    QTemporaryDir home;
    zmtest::ScopedEnv home_env{"HOME", home.path()};
    zmtest::ScopedEnv local_env{"LOCALAPPDATA", QString()};
    zmtest::ConsoleCapture console;
};

}  // namespace

TEST_F(CertTest, PresentBundleIsUsedAsItIs) {
    const QString shipped = home.filePath("cacert.pem");
    zmtest::write_file(shipped, "-----BEGIN CERTIFICATE-----\n");
    EXPECT_EQ(ensure_ca_bundle({}, {shipped}).toString(), shipped);
    EXPECT_TRUE(console.lines().isEmpty());

    set_ca_bundle_environment(shipped);  // start-up's own step
    EXPECT_EQ(qgetenv("SSL_CERT_FILE"), QFile::encodeName(shipped));
    EXPECT_EQ(qgetenv("CURL_CA_BUNDLE"), QFile::encodeName(shipped));
}

TEST_F(CertTest, MissingOrEmptyBundleIsRestoredFromTheCompiledCopy) {
    QFile packaged(":/certs/cacert.pem");
    ASSERT_TRUE(packaged.open(QIODevice::ReadOnly));
    const QByteArray data = packaged.readAll();
    ASSERT_TRUE(data.contains("-----BEGIN CERTIFICATE-----"));

    QTemporaryDir local;
    // Restoration may run while other threads are inside libcurl: it never writes the environment.
    zmtest::ScopedEnv ssl("SSL_CERT_FILE", "/start-up/choice.pem");
    zmtest::ScopedEnv curl("CURL_CA_BUNDLE", "/start-up/choice.pem");
    for (const bool use_localappdata : {false, true}) {
        zmtest::ScopedEnv l("LOCALAPPDATA", use_localappdata ? local.filePath("nested/appdata") : QString());
        const QString restored =
            (use_localappdata ? local.filePath("nested/appdata") : home.path()) + "/.zeltmoriva/cacert_restored.pem";
        const QString empty = home.filePath("empty.pem");
        zmtest::write_file(empty, "");
        for (const QString& shipped : {empty, home.filePath("deleted.pem")}) {
            console.clear();
            EXPECT_EQ(ensure_ca_bundle({}, {shipped}).toString(), restored);
            EXPECT_EQ(zmtest::read_file(restored), data);
            EXPECT_EQ(qgetenv("SSL_CERT_FILE"), "/start-up/choice.pem");
            EXPECT_EQ(qgetenv("CURL_CA_BUNDLE"), "/start-up/choice.pem");
            EXPECT_EQ(console.lines(),
                      QStringList({"CertHandler: CA bundle missing or empty at " + shipped + ". Restoring...",
                                   "CertHandler: Successfully restored CA bundle to: " + restored}));
        }
    }
}

TEST_F(CertTest, UnrecoverableWithoutModalAnswersNoValue) {
    EXPECT_EQ(ensure_ca_bundle({}, {home.filePath("gone.pem"), ":/no/such.pem"}), QVariant());
    EXPECT_EQ(console.starting_with("CertHandler: Restoration failed: ").size(), 1);
}

// The failure handler (the controller's box and exit) runs once, only when nothing can be
// provided; the bundle layer itself shows nothing and ends nothing.
TEST_F(CertTest, FailureHandlerRunsOnlyWhenNoBundleCanBeProvided) {
    int failures = 0;
    const CertificateFailureHandler count = [&] { ++failures; };
    const QString shipped = home.filePath("shipped.pem");
    zmtest::write_file(shipped, "-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(ensure_ca_bundle(count, {shipped, ":/no/such.pem"}), QVariant(shipped));
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(ensure_ca_bundle(count, {home.filePath("gone.pem"), ":/no/such.pem"}), QVariant());
    EXPECT_EQ(failures, 1);
}

// A restored copy that cannot be completely written (the device is full once the buffered bytes
// are flushed) is a failed restoration, not a path to a truncated bundle.
TEST_F(CertTest, RestorationThatCannotBeFlushedFails) {
    const QString packaged = home.filePath("packaged.pem");
    zmtest::write_file(packaged, "-----BEGIN CERTIFICATE-----\nsmall\n-----END CERTIFICATE-----\n");
    const QString restored = get_persistent_dir() + "/cacert_restored.pem";
    ASSERT_TRUE(QFile::link("/dev/full", restored));
    EXPECT_EQ(ensure_ca_bundle({}, {home.filePath("gone.pem"), packaged}), QVariant());
    EXPECT_EQ(console.starting_with("CertHandler: Restoration failed: cannot write " + restored).size(), 1)
        << console.lines().join("\n").toStdString();
    EXPECT_TRUE(console.starting_with("CertHandler: Successfully restored").isEmpty());
}

// The bundle a development run trusts comes from its build folder; configuring a build writes
// nothing into the source tree.
TEST(CertBundle, DevelopmentRunUsesTheBuildsCopy) {
    const QString shipped = default_ca_bundle_source().shipped_path;
    EXPECT_GT(QFileInfo(shipped).size(), 0) << shipped.toStdString();
    EXPECT_FALSE(shipped.startsWith(QStringLiteral(ZELTMORIVA_PROJECT_ROOT "/resources/")));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral(ZELTMORIVA_PROJECT_ROOT "/resources/cacert.pem")))
        << "resources/cacert.pem is left over from an older build: delete it";
}

TEST(CertProcess, UnrecoverableBundleShowsTheBoxAndEndsWithStatusOne) {
    const QString expected_box = "PROBE box Initialization Error: " + cert_error_msg();
    for (const char* mode : {"cert-gui", "cert-worker"}) {
        QTemporaryDir home;
        zmtest::ChildProcess child;
        zmtest::run_to_end(child, ZELTMORIVA_UI_PROBE, {mode},
                           {{"HOME", home.path()}, {"ZELTMORIVA_APP_ROOT", home.path()}}, 30000);
        const QString out = QString::fromUtf8(child.out());
        EXPECT_TRUE(child.exited_normally()) << mode;
        EXPECT_EQ(child.exit_code(), 1) << mode << " " << out.toStdString();
        EXPECT_TRUE(out.contains(expected_box)) << mode << " " << out.toStdString();
        if (QString(mode) == "cert-worker") {
            // The worker got its answer (no value) while the box was up, after about 2.8 s.
            const QRegularExpression returned("PROBE worker returned None after (\\d+) ms");
            const auto m = returned.match(out);
            ASSERT_TRUE(m.hasMatch()) << out.toStdString();
            EXPECT_LT(m.captured(1).toInt(), 6000);
            EXPECT_GE(m.captured(1).toInt(), 1800);  // 1.5 s after the hand-over, then 0.3 s
        }
    }
}
