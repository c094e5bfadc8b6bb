// The production engine instantiated for the Rician estimator.
#pragma once

#include "brenvik/ricianEstimator.h"
#include "filter/engine.h"

extern template class blocknlm::BlockEngine<brenvik::RicianEstimator>;
