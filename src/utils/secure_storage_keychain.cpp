// The macOS credential store, the Keychain, through QtKeychain (built on macOS only).
#include "utils/secure_storage.h"

#include <QEventLoop>
#include <QTimer>
#include <qt5keychain/keychain.h>

#include <stdexcept>

namespace zm {

void KeychainCredentialStore::write(const QString& service, const QString& entry, const QString& secret) {
    // The job reports through signals: wait for it in a loop of this thread's own.
    QKeychain::WritePasswordJob job(service);
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(entry);
    job.setTextData(secret);
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);  // a store that never answers
    job.start();
    loop.exec();
    if (!finished) throw std::runtime_error("credential store did not answer");
    if (job.error() != QKeychain::NoError) throw std::runtime_error(job.errorString().toStdString());
}

}  // namespace zm
