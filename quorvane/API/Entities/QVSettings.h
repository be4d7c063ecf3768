#pragma once

#include "API/Entities/QVSettingsClient.h"
#include "API/Entities/QVSettingsTeacher.h"

#include <QJsonObject>
#include <QJsonValue>
#include <memory>

// The server's permission settings of a signed-in user: the demonstration flag and the device-owner
// and teacher permissions. Immutable once made, so any thread may read it.
class QVSettings {
    struct Private {
        explicit Private() = default;
    };

public:
    // From the settings object ("isDemoKit", "client", "teacher"); both parts read the same object.
    // Never fails; a value that is no object gives every flag false.
    static std::shared_ptr<QVSettings> initWithDictionary(const QJsonObject &dictionary);
    static std::shared_ptr<QVSettings> initWithDictionary(const QJsonValue &dictionary);

    explicit QVSettings(Private) {}

    bool isDemoKit() const { return m_isDemoKit; }
    // Both always present.
    const std::shared_ptr<QVSettingsTeacher> &teacher() const { return m_teacher; }
    const std::shared_ptr<QVSettingsClient> &client() const { return m_client; }

private:
    bool m_isDemoKit = false;
    std::shared_ptr<QVSettingsTeacher> m_teacher;
    std::shared_ptr<QVSettingsClient> m_client;
};
