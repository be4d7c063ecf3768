#include "API/Entities/QVAbstractModel.h"
