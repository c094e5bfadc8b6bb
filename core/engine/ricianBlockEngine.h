// The production engine instantiated for the Rician estimator.
#pragma once

#include "core/ricianEstimator.h"
#include "core/engine/blockEngine.h"

extern template class blocknlm::BlockEngine<blocknlm::RicianEstimator>;
