/*
 * Emits the member code that the header's extern template declarations keep includers from
 * instantiating.
 */
#include "core/engine/ricianBlockEngine.h"

#include "core/engine/tileEngineImpl.h"

template class blocknlm::BlockEngine<blocknlm::RicianEstimator>;
template class blocknlm::TileEngine<blocknlm::RicianEstimator>;
