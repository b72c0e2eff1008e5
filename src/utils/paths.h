// Where the application's files live.
//
// A development run (the default build) takes its resources from <project root>/resources and
// keeps its application root at the project root. A packaged build (-DZELTMORIVA_PACKAGED=ON)
// is laid out as <root>/bin/zeltmoriva-tracker with its resources in
// <root>/share/zeltmoriva-tracker on Linux (the Debian package: /usr) and in <root>/Resources
// elsewhere; <root> is the application root. ZELTMORIVA_APP_ROOT overrides the root in either
// kind.
#pragma once

#include <QString>

namespace zm {

bool is_packaged_build();
// Folder of the running executable (resolved without needing a Qt application object).
QString executable_dir();
// Root folder of the application: holds logs/ and the resource folder.
QString application_root();
// Folder of the read-only resource files.
QString resource_folder();
// Absolute path of a resource file; does not test whether it exists.
QString resource_path(const QString& relative_name);
// First existing icon file in the platform's order of preference; empty when none exists.
QString app_icon_path();
// ".zeltmoriva" inside LOCALAPPDATA when set, else inside the home folder. Not created here.
QString log_folder();
// Creates log_folder() with its parents, the folder itself readable by its owner only (0700
// whatever the umask); throws std::runtime_error when it cannot.
QString ensure_log_folder();
// Creates path (mode 0700 whatever the umask) and its missing parents; true when it is a folder.
bool make_private_folder(const QString& path);
// Makes the compiled-in resources (:/...) available; safe to call more than once.
void init_compiled_resources();

}  // namespace zm
