// A rerun of blocknlm bids over an OUTPUT_DIR it wrote before: which
// outputs are complete and kept, which are redone, and which are of another
// run.
#pragma once

#include <string>

#include "apps/cli/batch/denoiseBatch.h"

namespace blocknlm::cli {

// Settles a file of a batch whose output or sidecar exists already, looked
// at through its output folder (openOutputFolder, no link followed). The
// pair belongs together when the sidecar is blocknlm's record and names the
// image there by its name, size and SHA-256. Then it is kept when the
// sidecar says the image was made from the same sources as they are now
// (name and size, and the same modification and status change times or,
// where a time differs, the same SHA-256 of the bytes; of the mask too),
// with the same options asked for, requestedOptions (requestedOptionsJson):
// a run would write the same samples again. A pair that does not belong
// together (a run killed between its two commits, a 0-byte, truncated or
// foreign image beside blocknlm's sidecar) is redone: its run replaces both,
// and reason says why. Else, without force, it fails, saying what differs
// and to give --force; with force it is left to run, and replaces both. A
// file with neither is left to run.
void settleExisting(BatchFile& file, const std::string& requestedOptions, bool force);

}  // namespace blocknlm::cli
