#pragma once

#include "API/QVApiRequest.h"

#include <QVariantMap>
#include <memory>

// The "login" request both sign-in paths send: a POST without the session token, never cached.
std::shared_ptr<QVApiRequest> QVMakeSignInRequest(QVariantMap parameters);
