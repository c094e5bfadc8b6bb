#include "core/engine/plainBlockEngine.h"

#include "core/engine/blockEngineImpl.h"

template class blocknlm::BlockEngine<blocknlm::PlainEstimator>;
