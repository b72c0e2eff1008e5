#include "support/temp_dir.h"
#include "utils/paths.h"
#include "utils/platform.h"
#include "version_config.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zm;

TEST(Paths, ResourcePathJoinsTheResourceFolderWithoutTestingExistence) {
    QTemporaryDir root;
    zmtest::ScopedEnv env("ZELTMORIVA_APP_ROOT", root.path());
    EXPECT_EQ(resource_path("nothing.png"), QDir(root.path()).absoluteFilePath("resources/nothing.png"));
}

TEST(Paths, AppIconPathFollowsThePlatformOrder) {
    struct Case {
        const char* platform;
        QStringList present;
        const char* expected;  // empty: no icon
    };
    const Case cases[] = {
        {"Darwin", {"icon.png"}, "icon.png"},
        {"Darwin", {}, ""},
        {"Darwin", {"icon.icns", "icon.png", "icon.ico"}, "icon.icns"},
        {"Darwin", {"icon.ico"}, "icon.ico"},
        {"Windows", {"icon.icns", "icon.png", "icon.ico"}, "icon.ico"},
        {"Windows", {"icon.icns"}, "icon.icns"},
        {"Linux", {"icon.icns", "icon.png", "icon.ico"}, "icon.png"},
        {"Linux", {"icon.icns", "icon.ico"}, "icon.ico"},
    };
    for (const Case& c : cases) {
        QTemporaryDir root;
        zmtest::ScopedEnv env("ZELTMORIVA_APP_ROOT", root.path());
        set_platform_name_for_tests(c.platform);
        for (const QString& name : c.present) zmtest::write_file(root.filePath("resources/" + name), "x");
        const QString expected = *c.expected ? resource_path(c.expected) : QString();
        EXPECT_EQ(app_icon_path(), expected) << c.platform << " " << c.present.join(",").toStdString();
    }
    set_platform_name_for_tests(QString());
}

TEST(Paths, LogFolderRule) {
    QTemporaryDir home, local;
    zmtest::ScopedEnv h("HOME", home.path());
    {
        zmtest::ScopedEnv l("LOCALAPPDATA", local.path());
        EXPECT_EQ(log_folder(), QDir(local.path()).absoluteFilePath(".zeltmoriva"));
    }
    zmtest::ScopedEnv l("LOCALAPPDATA", QString());
    EXPECT_EQ(log_folder(), QDir(home.path()).absoluteFilePath(".zeltmoriva"));
    EXPECT_EQ(ensure_log_folder(), log_folder());
    EXPECT_TRUE(QDir(log_folder()).exists());
}

TEST(Paths, CompiledResourcesAreAvailable) {
    init_compiled_resources();
    for (const char* name : {":/icon.png", ":/icon.ico", ":/icon.icns", ":/logo.png"})
        EXPECT_TRUE(QFile::exists(name)) << name;
}

TEST(Identity, UserAgentCarriesTheFullVersion) {
    EXPECT_TRUE(QString(zm::USER_AGENT).endsWith(zm::FULL_VERSION));
    EXPECT_EQ(QString(zm::USER_AGENT), QString("ZeltMoriva/") + zm::FULL_VERSION);
    EXPECT_TRUE(QString(zm::API_BASE_URL).startsWith("https://"));
    EXPECT_TRUE(QString(zm::API_BASE_URL).endsWith("/api"));
    EXPECT_TRUE(QString(zm::DOWNLOAD_URL).startsWith("https://"));
}
