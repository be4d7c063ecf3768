#pragma once

// NMEA sentences for location replays.

#include <QByteArray>
#include <QLatin1Char>
#include <QString>
#include <QTime>
#include <cmath>

namespace qvtest {

constexpr double kEarthRadius = 6371007.2; // metres, the mean radius the location service measures with

// An RMC sentence with its checksum; positions written ddmm.mmmmm / dddmm.mmmmm.
inline QByteArray rmc(const QTime &time, double latitude, double longitude)
{
    auto angle = [](double value, int degreeDigits) {
        const double a = std::abs(value);
        const int degrees = int(a);
        return QStringLiteral("%1%2")
            .arg(degrees, degreeDigits, 10, QLatin1Char('0'))
            .arg((a - degrees) * 60.0, 8, 'f', 5, QLatin1Char('0'));
    };
    const QString body = QStringLiteral("GPRMC,%1,A,%2,%3,%4,%5,0.0,0.0,150623,,,A")
                             .arg(time.toString(QStringLiteral("hhmmss.zzz")), angle(latitude, 2),
                                  latitude < 0 ? QStringLiteral("S") : QStringLiteral("N"), angle(longitude, 3),
                                  longitude < 0 ? QStringLiteral("W") : QStringLiteral("E"));
    const QByteArray bytes = body.toLatin1();
    quint8 sum = 0;
    for (char c : bytes)
        sum ^= quint8(c);
    return '$' + bytes + '*' + QByteArray::number(sum, 16).rightJustified(2, '0').toUpper() + "\r\n";
}

} // namespace qvtest
