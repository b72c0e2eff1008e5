#include "utils/platform.h"

#include <QtGlobal>

#include <mutex>

namespace zm {
namespace {
std::mutex g_mutex;
QString g_override;
}  // namespace

QString platform_name() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_override.isEmpty()) return g_override;
    }
#if defined(Q_OS_MACOS)
    return "Darwin";
#elif defined(Q_OS_WIN)
    return "Windows";
#else
    return "Linux";
#endif
}

void set_platform_name_for_tests(const QString& name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_override = name;
}

}  // namespace zm
