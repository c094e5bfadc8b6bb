// The production engines, whole-volume and tiled, instantiated for the Rician estimator.
#pragma once

#include "core/ricianEstimator.h"
#include "core/engine/blockEngine.h"
#include "core/engine/tileEngine.h"

extern template class blocknlm::BlockEngine<blocknlm::RicianEstimator>;
extern template class blocknlm::TileEngine<blocknlm::RicianEstimator>;
