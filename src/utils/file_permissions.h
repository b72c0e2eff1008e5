// File access checks and mode changes, behind one interface: the macOS-only permission fix goes
// through it, so its branch is tested here with a stand-in.
#pragma once

#include <QString>

#include <memory>

namespace zm {

class FilePermissions {
public:
    virtual ~FilePermissions() = default;
    // Whether this process may write the file.
    virtual bool is_writable(const QString& path) const = 0;
    // Sets the file's mode bits; false with a reason when it cannot.
    virtual bool set_mode(const QString& path, unsigned mode, QString* error) = 0;
};

class PosixFilePermissions : public FilePermissions {
public:
    bool is_writable(const QString& path) const override;
    bool set_mode(const QString& path, unsigned mode, QString* error) override;
};

std::shared_ptr<FilePermissions> default_file_permissions();

}  // namespace zm
