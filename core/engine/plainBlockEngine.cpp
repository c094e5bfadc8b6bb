/*
 * Compiles the engine instantiations that the header's extern template declarations leave to one
 * place.
 */
#include "core/engine/plainBlockEngine.h"

#include "core/engine/tileEngineImpl.h"

template class blocknlm::BlockEngine<blocknlm::PlainEstimator>;
template class blocknlm::TileEngine<blocknlm::PlainEstimator>;
