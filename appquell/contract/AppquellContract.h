#pragma once

// What the helper service appquell and its callers agree on: the name on the system bus, the object and
// interface the method is called on, the method with its argument and reply types, and the request's keys.
// Both sides include this header; neither writes these names anywhere else.

#include <QString>

namespace appquell {

inline const QString kServiceName = QStringLiteral("com.quorvane.appquell");
// The object is the service name with each "." as "/", the interface the service name itself.
inline const QString kObjectPath = QStringLiteral("/com/quorvane/appquell");
inline const QString kInterface = kServiceName;

inline const QString kRemoveApplication = QStringLiteral("removeApplication");
inline const QString kRequestSignature = QStringLiteral("a{sv}"); // one dictionary of texts (keys below)
inline const QString kReplySignature = QStringLiteral("b");       // true only when the bundle was removed

inline const QString kBundleIdentifierKey = QStringLiteral("bundleIdentifier");
inline const QString kFilePathKey = QStringLiteral("filePath");

// The <method> elements of the interface's introspection XML.
inline QString introspectionMethods()
{
    return QStringLiteral("<method name=\"%1\">"
                          "<arg name=\"request\" type=\"%2\" direction=\"in\"/>"
                          "<arg name=\"removed\" type=\"%3\" direction=\"out\"/>"
                          "</method>")
        .arg(kRemoveApplication, kRequestSignature, kReplySignature);
}

} // namespace appquell
