#pragma once

#include "Entities/App/QVApp.h"

#include <QList>
#include <memory>
#include <mutex>

// The application bundles installed in the Applications folder, as QVApp records made from their
// Info.plists: first the bundles directly in the folder, then those found deeper, folder after folder.
class QVAppHelper {
public:
    using AppList = QList<std::shared_ptr<QVApp>>;

    QVAppHelper() = default;

    // One whole scan on the caller's thread; its list replaces installedApps in one step when it is done.
    // Scans may run on several threads at once: each builds its own list, and the last to finish stays.
    void getAllInstalledApps();

    // The list of the last scan that finished (empty before the first). A list, once published, is never
    // changed; a reader keeps the list it got even while a later scan replaces it.
    AppList installedApps() const;
    void setInstalledApps(AppList apps);

private:
    mutable std::mutex m_mutex;
    AppList m_installedApps;
};
