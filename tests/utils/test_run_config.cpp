// Where the service address comes from: the order of the sources, the addresses that are
// refused, and what is reported for a source that is skipped.
#include "support/temp_dir.h"
#include "utils/run_config.h"
#include "version_config.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace zm;

namespace {

const QString USER_FILE = "/home/u/.config/ZeltMoriva/tracker.conf";
const QString SYSTEM_FILE = "/etc/zeltmoriva/tracker.conf";
const QString BUILT_IN = "https://built.in.example/api";

struct Case {
    const char* name;
    const char* env;          // nullptr: not set
    const char* user_file;    // nullptr: no such file
    const char* system_file;  // nullptr: no such file
    QString url;              // the chosen address
    QString source;           // where it came from
    QStringList problems;     // reported lines (each must appear, in order)
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

ConfigSource file_source(const QString& path, const char* text) {
    return ConfigSource{ConfigSource::Kind::File, path, text != nullptr, text ? QString(text) : QString(), {}};
}

QList<ConfigSource> sources_of(const Case& c) {
    return {ConfigSource{ConfigSource::Kind::Environment,
                         "ZELTMORIVA_API_URL",
                         c.env != nullptr && *c.env,
                         c.env ? QString(c.env) : QString(),
                         {}},
            file_source(USER_FILE, c.user_file), file_source(SYSTEM_FILE, c.system_file),
            ConfigSource{ConfigSource::Kind::BuiltIn, "built-in", true, BUILT_IN, {}}};
}

class ApiUrlOrder : public ::testing::TestWithParam<Case> {};

TEST_P(ApiUrlOrder, FirstUsableSourceWinsAndSkippedOnesAreReported) {
    const Case& c = GetParam();
    const ApiUrlChoice choice = choose_api_url(sources_of(c));
    EXPECT_EQ(choice.url, c.url);
    EXPECT_EQ(choice.source, c.source);
    ASSERT_EQ(choice.problems.size(), c.problems.size()) << choice.problems.join("\n").toStdString();
    for (int i = 0; i < c.problems.size(); ++i) EXPECT_EQ(choice.problems[i], c.problems[i]);
}

const char* GOOD_USER = "# the company's service\napi_url = https://user.example/api\n";
const char* GOOD_SYSTEM = "api_url=https://system.example/api";

INSTANTIATE_TEST_SUITE_P(
    Sources, ApiUrlOrder,
    ::testing::Values(
        Case{"EnvironmentFirst",
             "https://env.example/api",
             GOOD_USER,
             GOOD_SYSTEM,
             "https://env.example/api",
             "ZELTMORIVA_API_URL",
             {}},
        Case{"UserFileSecond", nullptr, GOOD_USER, GOOD_SYSTEM, "https://user.example/api", USER_FILE, {}},
        Case{"EmptyVariableIsUnset", "", GOOD_USER, nullptr, "https://user.example/api", USER_FILE, {}},
        Case{"SystemFileThird", nullptr, nullptr, GOOD_SYSTEM, "https://system.example/api", SYSTEM_FILE, {}},
        Case{"BuiltInLast", nullptr, nullptr, nullptr, BUILT_IN, "built-in", {}},
        Case{"FileWithoutAddressIsPassedQuietly",
             nullptr,
             "# nothing here yet\n\n",
             GOOD_SYSTEM,
             "https://system.example/api",
             SYSTEM_FILE,
             {}},
        Case{"LoopbackHttpIsAllowed",
             "http://127.0.0.1:8765/api",
             nullptr,
             nullptr,
             "http://127.0.0.1:8765/api",
             "ZELTMORIVA_API_URL",
             {}},
        Case{"LoopbackNamesAllowed",
             nullptr,
             "api_url = http://localhost:9/api",
             nullptr,
             "http://localhost:9/api",
             USER_FILE,
             {}},
        Case{"Ipv6LoopbackAllowed",
             "http://[::1]:8765/api",
             nullptr,
             nullptr,
             "http://[::1]:8765/api",
             "ZELTMORIVA_API_URL",
             {}},
        Case{"PlainHttpElsewhereIsRefused",
             "http://tracker.example/api",
             nullptr,
             nullptr,
             BUILT_IN,
             "built-in",
             {"ZELTMORIVA_API_URL: 'http://tracker.example/api' is plain http:// on a host that is not loopback "
              "(use https://) - ignored"}},
        Case{"HostThatOnlyStartsWith127IsNotLoopback",
             "http://127.0.0.1.evil.example/api",
             nullptr,
             GOOD_SYSTEM,
             "https://system.example/api",
             SYSTEM_FILE,
             {"ZELTMORIVA_API_URL: 'http://127.0.0.1.evil.example/api' is plain http:// on a host that is not "
              "loopback (use https://) - ignored"}},
        Case{"OtherSchemeIsRefused",
             "ftp://files.example/api",
             GOOD_USER,
             nullptr,
             "https://user.example/api",
             USER_FILE,
             {"ZELTMORIVA_API_URL: 'ftp://files.example/api' is not an http(s) address - ignored"}},
        Case{"AddressWithoutHost",
             "https:///api",
             nullptr,
             nullptr,
             BUILT_IN,
             "built-in",
             {"ZELTMORIVA_API_URL: 'https:///api' names no host - ignored"}},
        Case{"CredentialsInAddressAreRefused",
             "https://me:secret@tracker.example/api",
             nullptr,
             nullptr,
             BUILT_IN,
             "built-in",
             {"ZELTMORIVA_API_URL: 'https://tracker.example/api' carries a user name or password - ignored"}},
        Case{"LineWithoutEquals",
             nullptr,
             "# comment\napi_url https://user.example/api\n",
             GOOD_SYSTEM,
             "https://system.example/api",
             SYSTEM_FILE,
             {USER_FILE + ":2: expected 'api_url = <address>', found 'api_url https://user.example/api' - ignored"}},
        Case{"UnknownSetting",
             nullptr,
             "api_url = https://user.example/api\napi_ur1 = x\n",
             nullptr,
             BUILT_IN,
             "built-in",
             {USER_FILE + ":2: unknown setting 'api_ur1' (the known one is api_url) - ignored"}},
        Case{"SetTwice",
             nullptr,
             "api_url = https://a.example/api\n\napi_url = https://b.example/api\n",
             nullptr,
             BUILT_IN,
             "built-in",
             {USER_FILE + ":3: api_url is set a second time (first on line 1) - ignored"}},
        Case{"EmptyValue",
             nullptr,
             nullptr,
             "api_url =\n",
             BUILT_IN,
             "built-in",
             {SYSTEM_FILE + ":1: api_url has no value - ignored"}},
        Case{"BadAddressInFileNamesItsLine",
             nullptr,
             "\r\n; windows line ends\r\napi_url = http://intranet/api\r\n",
             GOOD_SYSTEM,
             "https://system.example/api",
             SYSTEM_FILE,
             {USER_FILE + ":3: 'http://intranet/api' is plain http:// on a host that is not loopback (use https://) "
                          "- ignored"}},
        Case{"EverySourceBrokenReportsEachInOrder",
             "gopher://x",
             "api_url = ftp://y",
             "nonsense",
             BUILT_IN,
             "built-in",
             {"ZELTMORIVA_API_URL: 'gopher://x' is not an http(s) address - ignored",
              USER_FILE + ":1: 'ftp://y' is not an http(s) address - ignored",
              SYSTEM_FILE + ":1: expected 'api_url = <address>', found 'nonsense' - ignored"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

TEST(ApiUrlSources, UnreadableFileIsReportedAndSkipped) {
    ConfigSource unreadable = file_source(USER_FILE, "");
    unreadable.read_error = "Permission denied";
    const ApiUrlChoice choice =
        choose_api_url({unreadable, ConfigSource{ConfigSource::Kind::BuiltIn, "built-in", true, BUILT_IN, {}}});
    EXPECT_EQ(choice.url, BUILT_IN);
    EXPECT_EQ(choice.problems, QStringList{USER_FILE + ": cannot be read: Permission denied - ignored"});
}

TEST(ApiUrlSources, ProcessSourcesHonourXdgConfigHomeAndTheEnvironment) {
    QTemporaryDir home, config;
    zmtest::ScopedEnv h("HOME", home.path());
    zmtest::ScopedEnv url("ZELTMORIVA_API_URL", QString());
    {
        zmtest::ScopedEnv xdg("XDG_CONFIG_HOME", QString());
        EXPECT_EQ(user_config_path(), home.path() + "/.config/ZeltMoriva/tracker.conf");
    }
    zmtest::ScopedEnv xdg("XDG_CONFIG_HOME", config.path());
    EXPECT_EQ(user_config_path(), config.path() + "/ZeltMoriva/tracker.conf");
    zmtest::write_file(user_config_path(), "api_url = https://from.file.example/api\n");
    EXPECT_EQ(resolve_api_url().url, "https://from.file.example/api");
    zmtest::ScopedEnv env("ZELTMORIVA_API_URL", "https://from.env.example/api");
    EXPECT_EQ(resolve_api_url().url, "https://from.env.example/api");
    EXPECT_EQ(api_url_sources().last().text, QString(API_BASE_URL));
}
