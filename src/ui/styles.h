// The two window stylesheets, assembled from the theme tokens on each call.
#pragma once

#include <QString>

namespace zm {

QString get_login_stylesheet();
QString get_tracker_stylesheet();

}  // namespace zm
