/*
 * Reads and changes the level and mute of the default PulseAudio sink. Each public call takes one
 * process-wide lock, builds a Session on the stack, connects, reads the default sink into a
 * SinkState and, for a change, sends commands to that sink's index. Replies arrive in callbacks
 * that set a done flag, and stepping the private main loop until then turns them into plain return
 * values. One deadline covers all steps of a call, and the first error kept in the session is the
 * one offered for logging.
 */
#include "platform/media/VolumeControl.h"

#include "platform/foundation/Log.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/volume.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>

// Each call opens its own short connection to the sound server on a private main loop and runs it
// until the answer arrives or the time-out passes. That keeps the control free of threads and state,
// and a server that went away or came back later is simply met at the next call.

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Upper bound of one call, connection included.
constexpr auto kCallTimeout = std::chrono::milliseconds(2000);

std::mutex &callMutex()
{
    static std::mutex m;
    return m;
}

// exchange() returns the old value, so with several threads failing together just one of them sees
// false and writes the line.
void logFailureOnce(const QString &reason)
{
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true))
        log(QStringLiteral("System output volume control unavailable: %1").arg(reason));
}

// Copied out inside the callback, because the server's sink description is valid only while that
// callback runs.
struct SinkState {
    uint32_t index = PA_INVALID_INDEX;
    pa_cvolume volume{};
    bool muted = false;
};

// Owns the loop and the context. connect() must have succeeded before defaultSink() or a setter is
// called, since those use m_context unchecked.
class Session {
public:
    // The clock starts here, so connecting, reading and changing share the 2000 ms: if connecting
    // takes 1500 ms, 500 ms remain for the rest.
    Session() : m_deadline(Clock::now() + kCallTimeout), m_loop(pa_mainloop_new()) {}

    ~Session()
    {
        // The context runs on the loop's API and so has to go before the loop. It is null when
        // connect() stopped early.
        if (m_context) {
            pa_context_set_state_callback(m_context, nullptr, nullptr);
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        if (m_loop)
            pa_mainloop_free(m_loop);
    }

    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    const QString &error() const { return m_error; }

    bool connect()
    {
        if (!m_loop)
            return fail(QStringLiteral("no main loop"));
        QByteArray name = QCoreApplication::applicationName().toUtf8();
        if (name.isEmpty())
            name = "volume control";
        m_context = pa_context_new(pa_mainloop_get_api(m_loop), name.constData());
        if (!m_context)
            return fail(QStringLiteral("no context"));
        // Never start a server: without one the call fails at once.
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return fail(contextError());
        // The connect call above only begins the handshake; the state moves on while step()
        // dispatches events, so it is looked at again after each round.
        for (;;) {
            switch (pa_context_get_state(m_context)) {
            case PA_CONTEXT_READY:
                return true;
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED:
                return fail(contextError());
            default:
                if (!step())
                    return false;
            }
        }
    }

    // The reply lives on this stack frame and reaches the callback through its data pointer, as a
    // lambda used as a C callback cannot capture. The callback runs with eol 0 for a sink, then
    // with a positive eol at the end of the list; a negative eol means failure.
    std::optional<SinkState> defaultSink()
    {
        struct Reply {
            std::optional<SinkState> sink;
            bool done = false;
            bool failed = false;
        } reply;
        auto callback = [](pa_context *, const pa_sink_info *info, int eol, void *data) {
            auto *r = static_cast<Reply *>(data);
            if (eol < 0) {
                r->failed = true;
                r->done = true;
            } else if (eol > 0) {
                r->done = true;
            } else if (info && !r->sink) {
                r->sink = SinkState{info->index, info->volume, info->mute != 0};
            }
        };
        pa_operation *op = pa_context_get_sink_info_by_name(m_context, "@DEFAULT_SINK@", callback, &reply);
        if (!run(op, reply.done))
            return std::nullopt;
        // The list can also end normally without a sink, which is reported as a missing device
        // rather than as a server error.
        if (reply.failed || !reply.sink) {
            fail(reply.failed ? contextError() : QStringLiteral("no default output device"));
            return std::nullopt;
        }
        return reply.sink;
    }

    bool setSinkVolume(uint32_t index, const pa_cvolume &volume)
    {
        Result result;
        return run(pa_context_set_sink_volume_by_index(m_context, index, &volume, &Result::callback, &result),
                   result.done)
            && check(result);
    }

    bool setSinkMute(uint32_t index, bool mute)
    {
        Result result;
        return run(pa_context_set_sink_mute_by_index(m_context, index, mute ? 1 : 0, &Result::callback, &result),
                   result.done)
            && check(result);
    }

private:
    struct Result {
        bool done = false;
        bool success = false;
        static void callback(pa_context *, int success, void *data)
        {
            auto *r = static_cast<Result *>(data);
            r->success = success != 0;
            r->done = true;
        }
    };

    // The server may answer and still refuse; the reason is then in the context's error code.
    bool check(const Result &result) { return result.success || fail(contextError()); }

    // Runs the loop until the operation has answered (done) or the call's time runs out.
    bool run(pa_operation *op, const bool &done)
    {
        if (!op)
            return fail(contextError());
        bool ok = true;
        // done refers to the flag in the caller's reply, which the callback sets during step().
        while (!done) {
            if (pa_operation_get_state(op) == PA_OPERATION_CANCELLED
                || pa_context_get_state(m_context) != PA_CONTEXT_READY) {
                ok = fail(contextError());
                break;
            }
            if (!step()) {
                ok = false;
                break;
            }
        }
        // After a time-out the request may still be pending. Cancelling it keeps the callback from
        // writing into a reply whose stack frame is gone.
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_operation_cancel(op);
        pa_operation_unref(op);
        return ok;
    }

    // One round of the main loop, waiting no longer than the time left.
    bool step()
    {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(m_deadline - Clock::now()).count();
        // Checked before the wait because PulseAudio takes a negative time-out as waiting without
        // limit. The largest value, 2,000,000 microseconds, fits an int.
        if (left <= 0)
            return fail(QStringLiteral("the sound server did not answer in time"));
        if (pa_mainloop_prepare(m_loop, static_cast<int>(left)) < 0)
            return fail(QStringLiteral("main loop failed"));
        if (pa_mainloop_poll(m_loop) < 0 && errno != EINTR)
            return fail(QStringLiteral("main loop failed"));
        if (pa_mainloop_dispatch(m_loop) < 0)
            return fail(QStringLiteral("main loop failed"));
        return true;
    }

    QString contextError() const
    {
        // A failure can occur with no error code set; it is shown as unknown so that the log does
        // not give success as the reason.
        const int code = m_context ? pa_context_errno(m_context) : PA_ERR_UNKNOWN;
        return QString::fromUtf8(pa_strerror(code != PA_OK ? code : PA_ERR_UNKNOWN));
    }

    // Returns false so that callers can fail and return in one statement. The first reason stays,
    // as later ones tend to be consequences of it.
    bool fail(const QString &reason)
    {
        if (m_error.isEmpty())
            m_error = reason;
        return false;
    }

    Clock::time_point m_deadline;
    pa_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
    QString m_error;
};

// Connects and reads the default sink; logs (once) and gives nothing when either fails.
std::optional<SinkState> openDefaultSink(Session &session)
{
    std::optional<SinkState> sink;
    if (session.connect())
        sink = session.defaultSink();
    if (!sink)
        logFailureOnce(session.error());
    return sink;
}

} // namespace

float VolumeControl::volume()
{
    std::lock_guard lock(callMutex());
    Session session;
    const auto sink = openDefaultSink(session);
    if (!sink)
        return 0.0f;
    // Channels at half and a quarter of PA_VOLUME_NORM give 0.5. A sink amplified to 1.5 times the
    // norm reports 1.
    const double level = double(pa_cvolume_max(&sink->volume)) / double(PA_VOLUME_NORM);
    return float(std::clamp(level, 0.0, 1.0));
}

void VolumeControl::setVolume(float volume)
{
    // std::clamp would let NaN through, and it has no meaningful integer volume.
    if (std::isnan(volume))
        return;
    const float level = std::clamp(volume, 0.0f, 1.0f);

    std::lock_guard lock(callMutex());
    Session session;
    const auto sink = openDefaultSink(session);
    if (!sink)
        return;

    bool ok = true;
    if (level < kMuteThreshold) {
        if (!sink->muted)
            ok = session.setSinkMute(sink->index, true);
    } else {
        // With channels at 65536 and 32768, a level of 0.25 gives 16384 and 8192. If all channels
        // are at zero there is no ratio to keep, and each gets the level.
        pa_cvolume target = sink->volume;
        // Scales every channel so that the loudest one lands on the level: the balance stays.
        pa_cvolume_scale(&target, pa_volume_t(std::lround(double(level) * PA_VOLUME_NORM)));
        ok = session.setSinkVolume(sink->index, target);
        // Unmuting comes second, so the device is not heard at its old level in between; if
        // setting the level fails, it stays muted.
        if (ok && sink->muted)
            ok = session.setSinkMute(sink->index, false);
    }
    if (!ok)
        logFailureOnce(session.error());
}

bool VolumeControl::isMuted()
{
    std::lock_guard lock(callMutex());
    Session session;
    const auto sink = openDefaultSink(session);
    return sink && sink->muted;
}

} // namespace platform
