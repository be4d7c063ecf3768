#pragma once

#include "API/QVConfiguration.h"

#include <memory>

// The process-wide holder of the one API configuration, set once.
class QVFoundation {
public:
    QVFoundation() = delete;

    // Keeps the configuration; raises NSInternalInconsistencyException when it lacks the API key or account
    // identifier, or when a configuration is already kept.
    static void initializeWithConfiguration(const std::shared_ptr<QVConfiguration> &configuration);

    static std::shared_ptr<QVConfiguration> currentConfiguration();

    static QVText getBaseUrl();
    static QVText getApiCompanyId();
    static QVText getApiKey();
    static QVText getApiProductIdentifier();
    static QVText getApiVersion();
    static QVText getAppName();
    static QVText getBundleId();
    static bool isDebugEnabled();
};
