#pragma once

#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>
#include <memory>
#include <optional>

// Strayhold's settings as one record, read from a snapshot of its user defaults. The values are taken
// as stored; nothing is checked or defaulted except playLostSound, which is false when absent
// (platform::BooleanText::FirstCharacter for a string).
class QVManagedStrayhold {
public:
    // The keys of the settings domain.
    static constexpr const char *kEnabledKey = "enabled";
    static constexpr const char *kTokenKey = "token";
    static constexpr const char *kBaseUrlKey = "baseUrl";
    static constexpr const char *kMessageKey = "message";
    static constexpr const char *kFootnoteKey = "footNote";
    static constexpr const char *kPhoneKey = "phoneNumber";
    static constexpr const char *kPlaySoundKey = "playStrayholdSound";

    // The snapshot is the domain's dictionaryRepresentation().
    static std::shared_ptr<QVManagedStrayhold> initWithUserDefaults(const QVariantMap &userDefaults);

    // The stored objects, unchanged (invalid when absent).
    const QVariant &token() const { return m_token; }
    const QVariant &message() const { return m_message; }
    const QVariant &footnote() const { return m_footnote; }
    const QVariant &phone() const { return m_phone; }
    // The stored string parsed as a URL; none when absent, not a string or not a URL.
    const std::optional<QUrl> &baseUrl() const { return m_baseUrl; }
    bool playLostSound() const { return m_playLostSound; }

    // The text a stored object shows as: a string as it is, anything else (absent included) as empty.
    static QString displayText(const QVariant &value);

    QVManagedStrayhold(const QVManagedStrayhold &) = delete;
    QVManagedStrayhold &operator=(const QVManagedStrayhold &) = delete;

private:
    QVManagedStrayhold() = default;

    QVariant m_token;
    std::optional<QUrl> m_baseUrl;
    QVariant m_message;
    QVariant m_footnote;
    QVariant m_phone;
    bool m_playLostSound = false;
};
