// The production engine instantiated for the plain estimator.
#pragma once

#include "filter/engine.h"
#include "kestal/plainEstimator.h"

extern template class blocknlm::BlockEngine<kestal::PlainEstimator>;
