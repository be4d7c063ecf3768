#pragma once

// Common base declared for the records of the API client; it has no state or operations of its own.
class QVAbstractModel {
public:
    virtual ~QVAbstractModel() = default;
};
