// The tokens in the real Secret Service (gnome-keyring on a session bus of the test's own): entries
// replaced at every sign-in, earlier versions' entries included; the secret never on the bus in the
// clear; and every way the store can be out of reach ends within its bound with a clear message.
#include "dev_server.h"
#include "support/child_process.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The last value printed on a "<label>: <value>" line.
std::string last_value(const QString& out, const QString& label) {
    QString value;
    auto lines =
        QRegularExpression("^" + QRegularExpression::escape(label) + ": (.*)$", QRegularExpression::MultilineOption)
            .globalMatch(out);
    while (lines.hasNext()) value = lines.next().captured(1);
    return value.toStdString();
}

QMap<QString, QString> session_env(const QTemporaryDir& home) {
    return {{"HOME", home.path()},
            {"XDG_DATA_HOME", home.filePath("data")},
            {"XDG_RUNTIME_DIR", home.path()},
            {"ZELTMORIVA_APP_ROOT", home.path()},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"DISPLAY", QString()},
            {"WORK", home.path()},
            {"PROBE", ZELTMORIVA_API_PROBE}};
}

}  // namespace

// An entry written by the earlier QtKeychain-based versions and two sign-ins: one item per token
// afterwards, holding the last sign-in's token. Everything on the bus is recorded meanwhile: the
// session is the Diffie-Hellman one and the token itself never crosses the bus.
TEST(CredentialStore, SignInsReplaceTheEntriesAndTheTokensCrossTheBusEncrypted) {
    QTemporaryDir home;
    devserver::Settings s;
    s.port = 0;
    s.data_file = home.filePath("service.db");
    devserver::DevServer service(s);
    service.start();
    const QString script = R"SH(
set -e
printf 'keyring-test-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
# The entry as QtKeychain (over libsecret) wrote it.
printf 'token-of-an-earlier-version' | secret-tool store --label=zeltmoriva \
  xdg:schema org.qt.keychain user "${EMAIL}_access_token" server zeltmoriva type plaintext
echo "items before: $(secret-tool search --all server zeltmoriva 2>&1 | grep -c '^\[/' || true)"
stdbuf -o0 dbus-monitor --session --pcap > "$WORK/bus.pcap" &
monitor=$!
for i in $(seq 300); do  # recording from here on
  dbus-send --session --type=signal / org.zeltmoriva.Test.Marker
  if grep -a -q org.zeltmoriva.Test "$WORK/bus.pcap"; then break; fi
  sleep 0.1
done
"$PROBE" keyring "$URL" "$EMAIL" "$PASSWORD"
"$PROBE" keyring "$URL" "$EMAIL" "$PASSWORD"
kill $monitor
count() { secret-tool search --all server zeltmoriva "$@" 2>&1 | grep -c '^\[/' || true; }
echo "items: $(count)"
echo "access items: $(count user "${EMAIL}_access_token")"
echo "refresh items: $(count user "${EMAIL}_refresh_token")"
for token in access refresh; do  # the label and attributes, as the earlier versions wrote them
  echo "$token item: $(secret-tool search --all server zeltmoriva user "${EMAIL}_${token}_token" 2>&1 |
    grep -E '^(label|schema|attribute\.[a-z:]+) = ' | sort | tr '\n' ';')"
done
access=$(secret-tool lookup server zeltmoriva user "${EMAIL}_access_token")
refresh=$(secret-tool lookup server zeltmoriva user "${EMAIL}_refresh_token")
echo "stored access sha256: $(printf %s "$access" | sha256sum | cut -d' ' -f1)"
echo "stored refresh sha256: $(printf %s "$refresh" | sha256sum | cut -d' ' -f1)"
bus="$WORK/bus.pcap"
echo "marker recorded: $(grep -a -c org.zeltmoriva.Test "$bus" || true)"
echo "entry names on the bus: $(grep -a -c -F "${EMAIL}_access_token" "$bus" || true)"
echo "encrypted sessions asked for: $(grep -a -c -F dh-ietf1024-sha256-aes128-cbc-pkcs7 "$bus" || true)"
echo "tokens in the clear on the bus: $(grep -a -c -F -e "$access" -e "$refresh" "$bus" || true)"
)SH";
    zmtest::ChildProcess child;
    auto env = session_env(home);
    env.insert({{"URL", service.base_url()}, {"EMAIL", s.demo_email}, {"PASSWORD", s.demo_password}});
    child.start("/usr/bin/dbus-run-session", {"--", "bash", "-c", script}, env);
    ASSERT_TRUE(child.wait(120000));
    const QString out = QString::fromUtf8(child.out() + child.err());
    ASSERT_EQ(out.count("PROBE signed in: yes"), 2) << out.toStdString();
    EXPECT_FALSE(out.contains("Warning: Could not store tokens securely")) << out.toStdString();
    EXPECT_EQ(last_value(out, "items before"), "1") << out.toStdString();
    EXPECT_EQ(last_value(out, "items"), "2") << out.toStdString();
    EXPECT_EQ(last_value(out, "access items"), "1");
    EXPECT_EQ(last_value(out, "refresh items"), "1");
    for (const QString token : {"access", "refresh"})
        EXPECT_EQ(last_value(out, token + " item"),
                  QString("attribute.server = zeltmoriva;attribute.type = plaintext;attribute.user = %1_%2_token;"
                          "label = zeltmoriva;schema = org.qt.keychain;")
                      .arg(s.demo_email, token)
                      .toStdString());
    EXPECT_EQ(last_value(out, "stored access sha256"), last_value(out, "PROBE access sha256"));
    EXPECT_EQ(last_value(out, "stored refresh sha256"), last_value(out, "PROBE refresh sha256"));
    // The store's own account of its session, and the bus's.
    EXPECT_EQ(last_value(out, "PROBE transfer"), "dh-ietf1024-sha256-aes128-cbc-pkcs7");
    ASSERT_NE(last_value(out, "marker recorded"), "0") << out.toStdString();
    ASSERT_NE(last_value(out, "entry names on the bus"), "0") << "the items' creation was not recorded";
    EXPECT_NE(last_value(out, "encrypted sessions asked for"), "0");
    EXPECT_EQ(last_value(out, "tokens in the clear on the bus"), "0");
}

// Every way the Secret Service can be out of reach: the write ends within its bound (a few
// seconds here) with a message that says why, and the thread that wrote is free again.
TEST(CredentialStore, AStoreOutOfReachFailsWithinTheBoundAndSaysWhy) {
    struct Case {
        const char* name;
        bool bare_bus;
        const char* script;
        const char* outcome;
    };
    // A session bus that knows no services to start: nothing provides org.freedesktop.secrets.
    const char* bare_bus = R"XML(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>)XML";
    // Headless, gnome-keyring's prompts cannot be shown (no display for its prompter): it
    // reports them dismissed.
    const Case cases[] = {
        {"no Secret Service on the bus", true, R"SH("$PROBE" keyring-write 5000)SH",
         "failed: no Secret Service on the session bus (nothing provides org.freedesktop.secrets)"},
        {"the default keyring locked", false, R"SH(
printf 'keyring-test-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
keyring_pid >/dev/null
dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
  org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null
"$PROBE" keyring-write 5000
)SH",
         "failed: the default keyring is locked, and unlocking it was dismissed"},
        {"no default keyring yet", false, R"SH(
gnome-keyring-daemon --start --components=secrets >/dev/null
"$PROBE" keyring-write 5000
)SH",
         "failed: there is no default keyring, and creating one was dismissed"},
        // The service owns its name but answers nothing (stopped): every call is bounded.
        {"a Secret Service that never answers", false, R"SH(
printf 'keyring-test-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
pid=$(keyring_pid)
kill -STOP "$pid"
trap 'kill -CONT "$pid"' EXIT
"$PROBE" keyring-write 2000
)SH",
         "failed: credential store did not answer"},
    };
    // The daemon takes its name on the bus a moment after it started: wait for it.
    const QString preamble = R"SH(
keyring_pid() {
  for i in $(seq 100); do
    dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
      awk '{print $2}' | grep . && return 0
    sleep 0.1
  done
  return 1
}
)SH";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home;
        QStringList args{"--", "bash", "-c", preamble + c.script};
        if (c.bare_bus) {
            QFile config(home.filePath("bus.conf"));
            ASSERT_TRUE(config.open(QIODevice::WriteOnly));
            config.write(bare_bus);
            config.close();
            args.prepend("--config-file=" + config.fileName());
        }
        zmtest::ChildProcess child;
        child.start("/usr/bin/dbus-run-session", args, session_env(home));
        ASSERT_TRUE(child.wait(60000));
        const QString out = QString::fromUtf8(child.out() + child.err());
        EXPECT_EQ(last_value(out, "PROBE write"), c.outcome) << out.toStdString();
    }
}
