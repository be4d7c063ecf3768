#pragma once

#include <QString>

namespace platform {

// This machine's platform UUID, the identity the management server knows the computer by.
// Read from /sys/class/dmi/id/product_uuid when that file is readable and holds a UUID, otherwise
// from /etc/machine-id (32 hex digits) written as a UUID; always upper-case 8-4-4-4-12.
class PlatformExpert {
public:
    // A null string when neither source gives a usable value. Read anew at every call.
    static QString platformUuid();

    // Tests point the lookup at a fixture tree: the two paths above are then read below root.
    // An empty root restores the real file system. Safe to call from any thread.
    static void setFixtureRoot(const QString &root);
    static QString fixtureRoot();
};

} // namespace platform
