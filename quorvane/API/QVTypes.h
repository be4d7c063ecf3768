#pragma once

#include <QString>
#include <optional>

// A text value that may be nothing, as opposed to the empty text.
using QVText = std::optional<QString>;

// Debug-text form of a text value: nothing shows as "(null)".
inline QString qvDescribe(const QVText &text)
{
    return text ? *text : QStringLiteral("(null)");
}

// Fixed stand-in for secrets in debug texts and log lines.
inline const QString QVSecretMask = QStringLiteral("********");
