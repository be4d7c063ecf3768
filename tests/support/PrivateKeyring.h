#pragma once

// Helpers for probes that run on a private session bus of their own (under dbus-run-session with a
// private HOME): start a keyring daemon there, lock its default collection.
// GIO before Qt: Qt's keyword macros clash with names in GIO's headers.
#include <gio/gio.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

namespace probe {

inline bool nameOwned(const char *name)
{
    GError *error = nullptr;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    GVariant *reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_object_unref(bus);
    return owned;
}

// A gnome-keyring-daemon (secrets only) in the foreground, stopped by its pid when this goes away.
class PrivateKeyring {
public:
    // unlock: feed the daemon a password, which creates and unlocks the login keyring.
    // delayMs: start the daemon only after this delay (a service that shows up late).
    bool start(bool unlock, int delayMs = 0)
    {
        QStringList args{QStringLiteral("--foreground"), QStringLiteral("--components=secrets")};
        if (unlock)
            args.prepend(QStringLiteral("--unlock"));
        if (delayMs > 0) {
            const QStringList shell{QStringLiteral("-c"),
                                    QStringLiteral("sleep %1; exec gnome-keyring-daemon \"$@\"").arg(delayMs / 1000.0),
                                    QStringLiteral("sh")};
            m_process.start(QStringLiteral("/bin/sh"), shell + args);
        } else {
            m_process.start(QStringLiteral("gnome-keyring-daemon"), args);
        }
        if (!m_process.waitForStarted(5000))
            return false;
        if (unlock) {
            m_process.write("pw");
            m_process.waitForBytesWritten(5000);
        }
        m_process.closeWriteChannel();
        if (delayMs > 0)
            return true;
        return waitUntilOwned(5000);
    }

    bool waitUntilOwned(int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (!nameOwned("org.freedesktop.secrets")) {
            if (timer.elapsed() > timeoutMs || m_process.state() == QProcess::NotRunning)
                return false;
            QThread::msleep(50);
        }
        return true;
    }

    ~PrivateKeyring()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(3000))
                m_process.kill();
            m_process.waitForFinished(3000);
        }
    }

private:
    QProcess m_process;
};

// Locks the default collection through the service (no prompt is involved in locking).
inline bool lockDefaultCollection()
{
    GError *error = nullptr;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    bool ok = false;
    GVariant *alias = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.Secret.Service", "ReadAlias",
                                                  g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (alias) {
        const gchar *path = nullptr;
        g_variant_get(alias, "(&o)", &path);
        const gchar *paths[] = {path, nullptr};
        GVariant *locked = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
            g_variant_new("(^ao)", paths), G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (locked) {
            const gchar *prompt = nullptr;
            GVariantIter *iter = nullptr;
            g_variant_get(locked, "(ao&o)", &iter, &prompt);
            ok = g_variant_iter_n_children(iter) == 1 && g_strcmp0(prompt, "/") == 0;
            g_variant_iter_free(iter);
            g_variant_unref(locked);
        }
        g_variant_unref(alias);
    }
    g_clear_error(&error);
    g_object_unref(bus);
    return ok;
}

} // namespace probe
