// The production engine instantiated for the plain estimator.
#pragma once

#include "core/engine/blockEngine.h"
#include "core/plainEstimator.h"

extern template class blocknlm::BlockEngine<blocknlm::PlainEstimator>;
