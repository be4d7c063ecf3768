#pragma once

#include "platform/system/XpcConnection.h"

#include "AppquellContract.h"

#include <QString>
#include <QVariantMap>
#include <functional>
#include <utility>

// The protocol of the helper service appquell, as the program calls it: made from a remote proxy of a connection
// to appquell::kServiceName (XpcConnection::remoteObjectProxyWithErrorHandler<appquellhelperProtocol>).
class appquellhelperProtocol {
public:
    static inline const QString serviceName = appquell::kServiceName;

    explicit appquellhelperProtocol(platform::XpcRemoteObjectProxy proxy) : m_proxy(std::move(proxy)) {}

    // Asks the service to remove the bundle of a request {kBundleIdentifierKey: text, kFilePathKey: text}. The reply
    // runs once, with true only when the bundle was removed, on the connection's thread; when the service cannot
    // be reached (or answers otherwise than with one boolean) the proxy's error handler runs instead.
    void removeApplication(const QVariantMap &request, std::function<void(bool removed)> reply) const
    {
        m_proxy.invoke(appquell::kRemoveApplication, {request}, appquell::kReplySignature,
                       [reply = std::move(reply)](const QVariantList &values) {
                           if (reply)
                               reply(values.value(0).toBool());
                       });
    }

    const platform::XpcRemoteObjectProxy &proxy() const { return m_proxy; }

private:
    platform::XpcRemoteObjectProxy m_proxy;
};
