#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace devserver {

// A stored password: PBKDF2-HMAC-SHA256 of the password with a random salt. Never the password itself.
struct PasswordRecord {
    int iterations = 0;
    QByteArray salt;
    QByteArray hash;

    bool matches(const QString &password) const;
    static PasswordRecord make(const QString &password, int iterations);
    static std::optional<PasswordRecord> fromJson(const QJsonObject &json, QString *error);
    QJsonObject toJson() const;
};

struct School {
    qint64 id = 0;
    QJsonObject wire;      // as the school search lists it: "id", "name", "address"
    QJsonObject settings;  // the settings object of its users
};

struct User {
    qint64 id = 0;
    qint64 school = 0;
    QString role;          // "student", "teacher" or "parent"
    QString email;
    PasswordRecord password;
    QJsonObject wire;      // "authenticatedAs" of the sign-in reply; "photo" relative to the files
};

struct Device {
    QString udid;
    QList<qint64> owners;
    QList<qint64> primaryFor;
    QByteArray strayholdTokenHash; // SHA-256 of the token its location reports carry; empty when none
    QJsonObject wire;              // as the device list gives it
};

struct CatalogItem {
    qint64 id = 0;
    bool installed = false;
    QJsonObject wire;              // the list element without the state keys the server adds
};

// The demo data of one server: read from JSON once, never changed afterwards.
struct DemoData {
    QList<School> schools;
    QList<User> users;
    QList<Device> devices;
    QList<CatalogItem> apps;
    QList<CatalogItem> profiles;
    QList<CatalogItem> documents;
    QList<QJsonObject> wallpapers;
    QJsonObject defaultSettings;
    QString machineUdid;           // this machine's platform UUID put in for the placeholder; empty when unknown

    // The placeholder a data file writes for this machine's platform UUID.
    static QString machinePlaceholder();

    // Reads and checks a data object; machineUdid replaces the placeholder.
    static std::optional<DemoData> fromJson(const QJsonObject &json, const QString &machineUdid, QString *error);

    const School *school(qint64 id) const;
    const User *user(qint64 id) const;
    const User *userByEmail(const QString &email) const;
    const Device *device(const QString &udid) const;
    const Device *deviceByStrayholdToken(const QString &token) const;
};

// Digests compared in constant time, so that a wrong credential takes as long as a nearly right one.
bool constantTimeEquals(const QByteArray &a, const QByteArray &b);
QByteArray sha256Hex(const QByteArray &data);

} // namespace devserver
