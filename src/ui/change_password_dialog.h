// Lets the signed-in user change their password on the service.
#pragma once

#include <QDialog>

namespace zm {

class APIClient;

class ChangePasswordDialog : public QDialog {
    Q_OBJECT
public:
    explicit ChangePasswordDialog(APIClient* api_client, QWidget* parent = nullptr);

signals:
    void password_changed();

protected:
    APIClient* api_client;
};

}  // namespace zm
