/*
 * Compiles the engine code that the header's extern template declaration promises.
 */
#include "brenvik/brenvikEngine.h"

#include "filter/engineImpl.h"

template class blocknlm::BlockEngine<brenvik::RicianEstimator>;
