#include "kestal/kestalEngine.h"

#include "filter/engineImpl.h"

template class blocknlm::BlockEngine<kestal::PlainEstimator>;
