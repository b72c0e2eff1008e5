// Compares the service's version headers with ours and decides what an update asks for: a
// forced update closes the application, an optional one is offered at most once per run. The
// offer itself is shown by the prompt the controller hands over (the update dialogs of the
// windows); this layer neither shows anything nor ends the process.
#pragma once

#include <QMap>
#include <QString>
#include <QVariantMap>

#include <functional>

namespace zm {

// Reply headers; names are matched without regard to letter case.
using ResponseHeaders = QMap<QString, QString>;

// Shows the offer that `result` describes and acts on the person's answer (the download page).
// Called on any thread. A forced offer returns once it was answered; an optional one made from
// a worker may return at once while the GUI thread shows it. May throw; the checker catches.
using UpdatePrompt = std::function<void(const QVariantMap& result, bool forced)>;

class VersionChecker {
public:
    explicit VersionChecker(UpdatePrompt prompt = {});

    const QString& current_version() const { return _current_version; }
    const QString& download_url() const { return _download_url; }
    void set_prompt(UpdatePrompt prompt) { _prompt = std::move(prompt); }

    QVariantMap check_version(const ResponseHeaders& headers) const;
    // True: the application may go on; false: a required update was offered and the application
    // must close (the caller hands that to whoever ends the process). Safe from any thread.
    bool show_update_dialog(const QVariantMap& result);

    // Whether the optional offer has been made in this process.
    static bool optional_update_shown();
    static void reset_optional_update_shown_for_tests();

private:
    bool _show_force_update_dialog(const QVariantMap& result);
    bool _show_optional_update_dialog(const QVariantMap& result);
    void _offer(const QVariantMap& result, bool forced);

    QString _current_version;
    QString _download_url;
    UpdatePrompt _prompt;
};

}  // namespace zm
