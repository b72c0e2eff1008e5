// The one place that names the platform ("Darwin", "Windows", "Linux"). Shared logic asks
// here instead of testing macros, so tests can run the other platforms' branches.
#pragma once

#include <QString>

namespace zm {

QString platform_name();
// Tests choose another platform; an empty name goes back to the real one.
void set_platform_name_for_tests(const QString& name);

}  // namespace zm
