#pragma once

// One process-wide set-up for tests of the API client against the stand-in server: private folders for
// the user defaults, the response cache and HOME, a keychain service of its own, the server in-process on a
// free loopback port, and the API configuration pointing at it.

#include "TestProcess.h"

#include "DevServer.h"

#include <QCoreApplication>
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
        *error = qvtest::usePrivateFolders(m_root.path());
        if (!error->isEmpty())
            return false;
        m_service = QStringLiteral("com.quorvane.test.%1.%2").arg(name).arg(QCoreApplication::applicationPid());
        qvtest::useBundleIdentifier(m_service);
        *error = qvtest::startServerForApi(server, qvtest::ApiConfiguration::ApiOnly, m_service);
        if (!error->isEmpty())
            return false;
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
