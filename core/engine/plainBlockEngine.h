// The production engines, whole-volume and tiled, instantiated for the plain estimator.
#pragma once

#include "core/engine/blockEngine.h"
#include "core/engine/tileEngine.h"
#include "core/plainEstimator.h"

extern template class blocknlm::BlockEngine<blocknlm::PlainEstimator>;
extern template class blocknlm::TileEngine<blocknlm::PlainEstimator>;
