#include "core/engine/ricianBlockEngine.h"

#include "core/engine/blockEngineImpl.h"

template class blocknlm::BlockEngine<blocknlm::RicianEstimator>;
