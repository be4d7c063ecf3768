#pragma once

// One process-wide set-up for tests of the API client against the stand-in server: private folders for
// the user defaults, the response cache and HOME, a keychain service of its own, the server in-process on a
// free loopback port, and the API configuration pointing at it.

#include "API/QVConfiguration.h"
#include "API/QVFoundation.h"
#include "BuildSettings.h"
#include "DevServer.h"
#include "platform/foundation/Bundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <optional>

class ApiTestEnvironment {
public:
    // Call once, from initTestCase, before anything touches the user defaults or the configuration.
    bool setUp(const QString &name, QString *error)
    {
        if (!m_root.isValid()) {
            *error = QStringLiteral("no temporary folder");
            return false;
        }
        for (const char *dir : {"defaults", "cache", "home"})
            QDir(m_root.path()).mkpath(QString::fromLatin1(dir));
        qputenv("QV_DEFAULTS_DIR", (m_root.path() + QStringLiteral("/defaults")).toLocal8Bit());
        qputenv("QV_CACHE_DIR", (m_root.path() + QStringLiteral("/cache")).toLocal8Bit());
        qputenv("HOME", (m_root.path() + QStringLiteral("/home")).toLocal8Bit());

        m_service = QStringLiteral("com.quorvane.test.%1.%2").arg(name).arg(QCoreApplication::applicationPid());
        platform::Bundle::main().setInfo({{QStringLiteral("CFBundleIdentifier"), m_service}});

        if (!server.start(0, error))
            return false;
        const QString baseUrl = server.baseUrl().toString();
        QVFoundation::initializeWithConfiguration(QVConfiguration::configurationWithBlock([&](QVMutableConfiguration &c) {
            c.setBaseUrl(baseUrl);
            c.setApiCompanyId(QString::fromUtf8(buildsettings::apiCompanyId));
            c.setApiKey(QString::fromUtf8(buildsettings::apiKey));
            c.setApiVersion(QStringLiteral("3"));
            c.setApiAppIdentifier(QStringLiteral("selfservice"));
        }));
        return true;
    }

    const QString &service() const { return m_service; }

    // The recorded requests whose path is the API base path followed by the endpoint.
    QList<devserver::RecordedRequest> requestsTo(const QString &endpoint) const
    {
        QList<devserver::RecordedRequest> found;
        const QString path = devserver::DevServer::apiBasePath() + endpoint;
        for (const auto &request : server.requests())
            if (request.path == path)
                found.append(request);
        return found;
    }

    // A field of a form body, fully decoded ("+" as a space); nothing when absent.
    static std::optional<QString> field(const QByteArray &body, const QString &name)
    {
        QByteArray text = body;
        text.replace('+', ' ');
        const QUrlQuery form(QString::fromUtf8(text));
        if (!form.hasQueryItem(name))
            return std::nullopt;
        return form.queryItemValue(name, QUrl::FullyDecoded);
    }
    // The names of the fields of a form body, in order.
    static QStringList fieldNames(const QByteArray &body)
    {
        QStringList names;
        for (const auto &item : QUrlQuery(QString::fromUtf8(body)).queryItems(QUrl::FullyDecoded))
            names.append(item.first);
        return names;
    }

    devserver::DevServer server;

private:
    QTemporaryDir m_root;
    QString m_service;
};

inline const QString kStudent = QStringLiteral("student@demo.quorvane.test");
inline const QString kStudentPassword = QStringLiteral("student-demo");
inline const QString kTeacher = QStringLiteral("teacher@demo.quorvane.test");
inline const QString kTeacherPassword = QStringLiteral("teacher-demo");
inline const QString kRiley = QStringLiteral("pupil@riverside.test");
