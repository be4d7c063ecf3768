#pragma once

#include "Entities/App/QVApp.h"

#include <memory>

// What the catalog list asks of the view controller it is embedded in when an application row is selected: open
// the details view of that application. The main popover view implements it; where the list's parent does not,
// the list opens the details through its own segue "open-media-details".
class QVMediaDetailsPresenter {
public:
    virtual ~QVMediaDetailsPresenter() = default;
    virtual void openMediaDetails(const std::shared_ptr<QVApp> &app) = 0;
};
