#include "fuzz_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace zmfuzz {
namespace {

QTemporaryDir* g_scratch = nullptr;
QString g_scratch_path;

}  // namespace

void set_up_process() {
    if (g_scratch) return;
    g_scratch = new QTemporaryDir(QDir::tempPath() + "/zm-fuzz-XXXXXX");  // removed by the atexit below
    if (!g_scratch->isValid()) fail("a temporary folder", g_scratch->errorString());
    g_scratch_path = g_scratch->path();
    std::atexit([] { delete g_scratch; });
    for (const char* name : {"HOME", "LOCALAPPDATA", "ZELTMORIVA_APP_ROOT"})
        qputenv(name, QFile::encodeName(g_scratch_path));
    qputenv("XDG_DATA_HOME", QFile::encodeName(g_scratch_path + "/data"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(g_scratch_path + "/config"));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(g_scratch_path + "/cache"));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "zeltmoriva-fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("ZeltMoriva");
    QCoreApplication::setApplicationName("ZeltMoriva Tracker");
}

const QString& scratch() { return g_scratch_path; }

QString fresh_folder(const char* name) {
    const QString path = g_scratch_path + "/" + name;
    QDir(path).removeRecursively();
    if (!QDir().mkpath(path)) fail("a fresh folder", path);
    return path;
}

QByteArray bytes(const uint8_t* data, size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size));
}

void write_file(const QString& path, const QByteArray& data) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
        fail("writing", path);
}

QByteArray read_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) fail("reading", path);
    return file.readAll();
}

void fail(const char* what, const QString& detail) {
    std::fprintf(stderr, "fuzz check failed: %s %s\n", what, detail.toLocal8Bit().constData());
    std::fflush(stderr);
    std::abort();
}

QByteArray header_block(const QList<QByteArray>& lines) {
    QByteArray block;
    for (QByteArray line : lines) {
        if (line.endsWith('\n')) line.chop(1);
        if (line.endsWith('\r')) line.chop(1);
        block += line + "\r\n";
    }
    return block + "\r\n";
}

}  // namespace zmfuzz
