// What every fuzz harness shares: a scratch home for the process, so that nothing the code under
// test writes (logs, the persistent folder, key files, data files) reaches the developer's own.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace zmfuzz {

// Called from LLVMFuzzerInitialize: points HOME, LOCALAPPDATA, XDG_* and ZELTMORIVA_APP_ROOT at
// one temporary folder (removed at exit) and makes a QCoreApplication.
void set_up_process();
// That folder.
const QString& scratch();
// A fresh empty folder inside it for one input (the previous one is removed).
QString fresh_folder(const char* name);

QByteArray bytes(const uint8_t* data, size_t size);
void write_file(const QString& path, const QByteArray& data);
QByteArray read_file(const QString& path);
// Header lines (a line end of their own, LF or CR LF, is dropped) as a reply's header block on
// the wire: each line ended by CR LF, then the empty line.
QByteArray header_block(const QList<QByteArray>& lines);

// A failed check in a harness: prints what and aborts, which libFuzzer reports as a crash.
[[noreturn]] void fail(const char* what, const QString& detail = QString());

}  // namespace zmfuzz

#define ZMFUZZ_CHECK(condition, detail)                       \
    do {                                                      \
        if (!(condition)) ::zmfuzz::fail(#condition, detail); \
    } while (0)
