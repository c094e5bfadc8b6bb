// The record that blocknlm writes into its outputs' headers, read back: the
// first comment extension of a NIfTI-1 or NIfTI-2 file, .nii or .nii.gz.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <nifti2_io.h>

#include "apps/cli/files/smallFile.h"
#include "apps/cli/nifti/niftiImage.h"

namespace blocknlm::cli {

std::optional<std::string> readEmbeddedRecord(int descriptor) {
    const int copy = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;
    if (lseek(copy, 0, SEEK_SET) != 0) {
        close(copy);
        return std::nullopt;
    }
    gzFile stream = gzdopen(copy, "rb");
    if (!stream) {
        close(copy);
        return std::nullopt;
    }
    const auto readExactly = [&](void* into, std::size_t bytes) {
        return gzread(stream, into, static_cast<unsigned>(bytes)) == static_cast<int>(bytes);
    };
    std::optional<std::string> record;
    unsigned char header[540] = {};
    std::int32_t size = 0;
    // The machine's own byte order only: blocknlm writes in it, and a record
    // in another file is not its own.
    if (readExactly(header, 348)) std::memcpy(&size, header, 4);
    const bool nifti2 = size == 540 && readExactly(header + 348, 540 - 348);
    unsigned char extender[4] = {};
    std::int32_t extension[2] = {};
    if ((size == 348 || nifti2) && readExactly(extender, 4) && extender[0] == 1 && readExactly(extension, 8) &&
        extension[1] == NIFTI_ECODE_COMMENT && extension[0] > 8 &&
        static_cast<std::size_t>(extension[0]) <= smallFileLimit) {
        std::string text(static_cast<std::size_t>(extension[0]) - 8, '\0');
        if (readExactly(text.data(), text.size())) record = text.substr(0, text.find('\0'));
    }
    gzclose(stream);
    return record;
}

}  // namespace blocknlm::cli
