// The terms of a front end that does not exist, for the tests of the rules of
// a run: each is a word in capitals that no message holds of itself, so that
// a test sees which term a refusal names (a message with "STRENGTH" took the
// front end's strength option, not a wording of its own).
#pragma once

#include <cstdio>
#include <string>

#include "core/run/runPolicy.h"

namespace blocknlm::testing {

// Numbers as %g writes them.
inline std::string plainNumber(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

inline const FrontEndTerms placeholderTerms{"STRENGTH",      "RICIAN",        "GAUSSIAN",
                                            "GIVE-STRENGTH", "WRITE-FLOAT64", "MEMORY-REMEDY",
                                            plainNumber,     "NOISE-LEVEL-MAP", "PATCH-RADIUS="};

}  // namespace blocknlm::testing
