#pragma once

// Reads the sound server's state with pactl, independently of the code under test.

#include <QCoreApplication>
#include <QHash>
#include <QList>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <optional>

namespace pulsetools {

inline std::optional<QString> pactl(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("pactl"), args);
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(p.readAllStandardOutput());
}

inline bool serverRunning()
{
    return pactl({QStringLiteral("info")}).has_value();
}

// The raw channel levels of the default sink (65536 = 100 %).
inline QList<int> sinkLevels()
{
    QList<int> levels;
    const auto out = pactl({QStringLiteral("get-sink-volume"), QStringLiteral("@DEFAULT_SINK@")});
    if (!out)
        return levels;
    // "Volume: front-left: 19661 /  30% / -31.37 dB,   front-right: 19661 /  30% / -31.37 dB"
    static const QRegularExpression level(QStringLiteral(R"(:\s*(\d+)\s*/\s*\d+%)"));
    for (auto it = level.globalMatch(out->section(QLatin1Char('\n'), 0, 0)); it.hasNext();)
        levels.append(it.next().captured(1).toInt());
    return levels;
}

inline std::optional<bool> sinkMuted()
{
    const auto out = pactl({QStringLiteral("get-sink-mute"), QStringLiteral("@DEFAULT_SINK@")});
    if (!out)
        return std::nullopt;
    return out->contains(QLatin1String("yes"));
}

inline bool setSink(const QStringList &levels, bool muted)
{
    return pactl(QStringList{QStringLiteral("set-sink-volume"), QStringLiteral("@DEFAULT_SINK@")} + levels)
        && pactl({QStringLiteral("set-sink-mute"), QStringLiteral("@DEFAULT_SINK@"),
                  muted ? QStringLiteral("1") : QStringLiteral("0")});
}

inline QString defaultSinkName()
{
    const auto out = pactl({QStringLiteral("get-default-sink")});
    return out ? out->trimmed() : QString();
}

struct SinkInput {
    int index = -1;
    QString sink; // name of the sink it plays on
    bool corked = false;
    qint64 pid = -1;
};

// Every playback stream of the server, with the sink it goes to and the process it comes from.
inline QList<SinkInput> sinkInputs()
{
    QList<SinkInput> inputs;
    const auto sinks = pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")});
    QHash<QString, QString> sinkNames; // index → name
    if (sinks) {
        for (const QString &line : sinks->split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QStringList fields = line.split(QLatin1Char('\t'));
            if (fields.size() > 1)
                sinkNames.insert(fields[0], fields[1]);
        }
    }
    const auto out = pactl({QStringLiteral("list"), QStringLiteral("sink-inputs")});
    if (!out)
        return inputs;
    static const QRegularExpression pidProperty(QStringLiteral(R"re(application\.process\.id = "(\d+)")re"));
    for (const QString &block : out->split(QStringLiteral("Sink Input #"), Qt::SkipEmptyParts)) {
        SinkInput input;
        input.index = block.section(QLatin1Char('\n'), 0, 0).trimmed().toInt();
        for (const QString &raw : block.split(QLatin1Char('\n'))) {
            const QString line = raw.trimmed();
            if (line.startsWith(QLatin1String("Sink: ")))
                input.sink = sinkNames.value(line.mid(6).trimmed(), line.mid(6).trimmed());
            else if (line.startsWith(QLatin1String("Corked: ")))
                input.corked = line.endsWith(QLatin1String("yes"));
        }
        if (const auto m = pidProperty.match(block); m.hasMatch())
            input.pid = m.captured(1).toLongLong();
        inputs.append(input);
    }
    return inputs;
}

// This process's streams.
inline QList<SinkInput> ownSinkInputs()
{
    QList<SinkInput> own;
    for (const SinkInput &input : sinkInputs())
        if (input.pid == QCoreApplication::applicationPid())
            own.append(input);
    return own;
}

inline bool playingOn(const QString &sink)
{
    for (const SinkInput &input : ownSinkInputs())
        if (input.sink == sink && !input.corked)
            return true;
    return false;
}

} // namespace pulsetools

// Inside the test environment a missing sound server is a failure; elsewhere the test is skipped.
#define REQUIRE_SOUND_SERVER()                                                                          \
    do {                                                                                               \
        if (!pulsetools::serverRunning()) {                                                            \
            if (!qEnvironmentVariableIsEmpty("QV_TESTENV_INNER"))                                      \
                QFAIL("the test environment has no PulseAudio server");                                \
            QSKIP("needs a PulseAudio server: run inside scripts/testenv.sh");                         \
        }                                                                                              \
    } while (false)
