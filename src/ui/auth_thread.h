// One sign-in attempt on a thread of its own: calls APIClient::authenticate and hands the result
// map to the GUI thread's event loop, which emits auth_completed with it. The run touches no
// widget and shares no data with the GUI thread but through one lock.
//
// The object may be deleted at any time on the thread that made it: a run still in progress then
// finishes alone and emits nothing (it never touches a deleted object), and a finished run is
// joined. The API client must outlive the run (the application's client lives for the whole run).
#pragma once

#include <QObject>
#include <QVariantMap>

#include <memory>
#include <thread>

namespace zm {

class APIClient;

class AuthThread : public QObject {
    Q_OBJECT
public:
    AuthThread(APIClient* api_client, const QString& email, const QString& password, QObject* parent = nullptr);
    ~AuthThread() override;

    // Starts the run (once).
    void start();
    // Whether the run has handed over its result.
    bool is_finished() const;
    // Runs not yet over in this process, including those of deleted objects.
    static int running_attempts();

    struct Run;  // what the run shares with this object

signals:
    // The authentication result map of APIClient::authenticate.
    void auth_completed(const QVariantMap& result);

private:
    std::shared_ptr<Run> _run;
    std::thread _thread;
};

}  // namespace zm
