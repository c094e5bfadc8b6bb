#include "apps/cli/bids/bidsRerun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "apps/cli/cliError.h"
#include "apps/cli/files/contentDigest.h"
#include "apps/cli/jsonValue.h"
#include "apps/cli/provenance.h"
#include "apps/cli/files/smallFile.h"
#include "apps/cli/files/uniqueDescriptor.h"

namespace blocknlm::cli {

namespace {

std::string valueText(const JsonValue* value) {
    if (!value) return "nothing";
    switch (value->kind) {
        case JsonValue::Kind::string: return value->text;
        case JsonValue::Kind::number: return jsonNumber(value->number);
        case JsonValue::Kind::boolean: return value->boolean ? "true" : "false";
        default: return "null";
    }
}

// The first option recorded otherwise than this run asks, said with its
// option's name: "--strength 2, where this run asks --strength auto".
std::string optionsDifference(const JsonValue& recorded, const JsonValue& asked) {
    const std::pair<const char*, const char*> named[] = {
        {"Version", "blocknlm "},       {"SearchRadius", "--search-radius "}, {"PatchRadius", "--patch-radius "},
        {"Strength", "--strength "},    {"Noise", "--noise "},                {"NoiseLevel", "--noise-level "},
        {"Datatype", "--datatype "}};
    for (const auto& [key, option] : named) {
        const JsonValue* had = recorded.find(key);
        const JsonValue* wanted = asked.find(key);
        if (!had || !wanted || !(*had == *wanted))
            return std::string("it was made with ") + option + valueText(had) + ", where this run asks " + option +
                   valueText(wanted);
    }
    return "it was made with other options";
}

// What differs between the sources recorded and those of this run, or empty.
std::string sourcesDifference(const JsonValue& recorded, std::vector<SourceFile>& sources,
                              const std::vector<std::string>& paths) {
    if (recorded.kind != JsonValue::Kind::array) return "its sidecar's SourceFiles is no list";
    std::string names;
    for (const SourceFile& source : sources) names += (names.empty() ? "" : " and ") + source.name;
    const std::size_t count = std::max(recorded.items.size(), sources.size());
    for (std::size_t i = 0; i < count; ++i) {
        const JsonValue* item = i < recorded.items.size() ? &recorded.items[i] : nullptr;
        const std::string* name = item ? item->findText("Name") : nullptr;
        if (i >= sources.size() || !name || *name != sources[i].name) {
            std::string had;
            for (const JsonValue& other : recorded.items)
                if (const std::string* otherName = other.findText("Name"))
                    had += (had.empty() ? "" : " and ") + *otherName;
            return "it was made from " + (had.empty() ? std::string("unknown sources") : had) +
                   ", where this run reads " + names;
        }
        if (!sourceUnchanged(*item, sources[i], paths[i]))
            return sources[i].name + " has changed since it was made (its size or its bytes)";
    }
    return {};
}

// Whether the file open on descriptor is a NIfTI image that blocknlm wrote:
// its header's description, as every output's, begins "blocknlm ". Read
// through zlib, which reads a .nii as it is. false for a file that is no
// readable NIfTI header at all (a damaged or truncated image).
bool writtenByBlocknlm(int descriptor, bool& readableHeader) {
    readableHeader = false;
    const int copy = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (copy < 0 || lseek(copy, 0, SEEK_SET) != 0) {
        if (copy >= 0) close(copy);
        return false;
    }
    gzFile stream = gzdopen(copy, "rb");
    if (!stream) {
        close(copy);
        return false;
    }
    unsigned char header[540] = {};
    const int got = gzread(stream, header, sizeof header);
    gzclose(stream);
    std::int32_t size = 0;
    std::memcpy(&size, header, 4);
    const std::int32_t swapped = static_cast<std::int32_t>(__builtin_bswap32(static_cast<std::uint32_t>(size)));
    // NIfTI-1 keeps its description at byte 148, NIfTI-2 at byte 240.
    std::size_t at = 0;
    if ((size == 348 || swapped == 348) && got >= 348) at = 148;
    else if ((size == 540 || swapped == 540) && got >= 540) at = 240;
    else return false;
    readableHeader = true;
    return std::memcmp(header + at, "blocknlm ", 9) == 0;
}

// What the image that the sidecar's Output record names is, below top.
struct ImageLook {
    std::string mismatch;  // empty: the image the record names
    bool redo = false;     // broken, or blocknlm's: nothing of worth is replaced
};

// The image at relative below top, judged by the sidecar's Output record.
// Redone is what is broken (missing, not a regular file, empty, no
// readable NIfTI header) and what blocknlm wrote (a run killed between its
// two commits); a readable image that blocknlm did not write (edited by hand
// or by another tool) is not replaced without --force.
ImageLook lookAtImage(int top, const std::string& relative, const std::string& imageName, const JsonValue& record) {
    const std::string* name = record.findText("Name");
    const JsonValue* bytes = record.find("Bytes");
    const std::string* sha256 = record.findText("SHA256");
    if (!name || !bytes || bytes->kind != JsonValue::Kind::number || !sha256)
        return {"its sidecar's record of the image is incomplete", false};
    if (*name != imageName) return {"its sidecar describes '" + *name + "'", false};
    const UniqueDescriptor image(openBeneath(top, relative));
    struct stat status;
    if (!image) return {errno == ENOENT ? "the image is missing" : "the image cannot be opened as a file", true};
    if (fstat(image.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {"the image is not a regular file", true};
    if (status.st_size == 0) return {"the image is empty", true};
    std::string mismatch;
    if (static_cast<double>(status.st_size) != bytes->number) {
        mismatch = "the image has " + std::to_string(status.st_size) + " bytes, where its sidecar records " +
                   jsonNumber(bytes->number);
    } else {
        try {
            if (digestOfDescriptor(image.get()).sha256 != *sha256)
                mismatch = "the image's bytes are not those its sidecar records";
        } catch (const std::system_error& error) {
            return {"the image cannot be read (" + error.code().message() + ")", true};
        }
    }
    if (mismatch.empty()) return {};
    bool readableHeader = false;
    if (writtenByBlocknlm(image.get(), readableHeader) || !readableHeader) return {mismatch, true};
    return {mismatch + ", and blocknlm did not write it (edited by hand or by another tool?)", false};
}

std::string nameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// What a look at the pair finds: nothing to say (complete), a pair to redo,
// or why it is another run's.
struct PairLook {
    std::string why;    // empty: complete for this run
    bool redo = false;  // the pair does not belong together: its run replaces both
};

PairLook lookAtPair(const BatchFile& file, const std::string& requestedOptions, std::vector<SourceFile>& sources,
                    const std::vector<std::string>& paths) {
    const int top = file.outputTop->get();
    const std::string below = file.outputBelow.empty() ? "" : file.outputBelow + "/";
    const std::string& sidecar = file.options.sidecar;
    const SmallFile record = readSmallFile(top, below + nameOf(sidecar));
    if (record.status == SmallFile::Status::absent)
        return {"it has no sidecar '" + sidecar + "', so what it was made from is unknown"};
    if (record.status != SmallFile::Status::read) return {"its sidecar '" + sidecar + "' " + smallFileProblem(record)};
    const std::optional<JsonValue> recorded = parseJson(record.text);
    if (!recorded) return {"its sidecar '" + sidecar + "' is not JSON"};
    const JsonValue* options = recorded->find("RequestedOptions");
    const JsonValue* files = recorded->find("SourceFiles");
    const JsonValue* output = recorded->find("Output");
    if (!options || !files) return {"its sidecar '" + sidecar + "' does not say what it was made from and how"};
    // blocknlm's record: the image beside it is judged by the record itself.
    if (!output)
        return {"its sidecar '" + sidecar + "' does not record the image's size and digest (an earlier blocknlm "
                "wrote it)"};
    const std::string imageName = nameOf(file.options.output);
    if (const ImageLook image = lookAtImage(top, below + imageName, imageName, *output); !image.mismatch.empty())
        return {"'" + file.options.output + "' is not the image its sidecar describes: " + image.mismatch, image.redo};
    if (!(*options == *parseJson(requestedOptions))) return {optionsDifference(*options, *parseJson(requestedOptions))};
    return {sourcesDifference(*files, sources, paths)};
}

}  // namespace

void settleExisting(BatchFile& file, const std::string& requestedOptions, bool force) {
    if (!file.outputTop) return;
    PairLook look;
    try {
        const UniqueDescriptor folder = openOutputFolder(file, false);
        if (!folder) return;
        struct stat status;
        if (fstatat(folder.get(), nameOf(file.options.output).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 &&
            fstatat(folder.get(), nameOf(file.options.sidecar).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return;
        std::vector<SourceFile> sources{describeSource(file.options.input, file.inputName, false)};
        std::vector<std::string> paths{file.options.input};
        if (!file.options.mask.empty()) {
            sources.push_back(describeSource(file.options.mask, file.maskName, false));
            paths.push_back(file.options.mask);
        }
        look = lookAtPair(file, requestedOptions, sources, paths);
    } catch (const CliError& error) {
        file.plan = BatchFile::Plan::fail;
        file.reason = error.what();
        return;
    }
    if (look.why.empty()) {
        file.plan = BatchFile::Plan::keep;
        file.reason = "complete, from the same sources with the same options (" + file.options.sidecar + ")";
        return;
    }
    if (look.redo) {
        // Both files are blocknlm's, and the image is not the sidecar's:
        // nothing of worth is replaced.
        file.options.force = true;
        file.reason = "redone: " + look.why;
        return;
    }
    if (force) return;
    file.plan = BatchFile::Plan::fail;
    file.reason = "'" + file.options.output + "' exists from another run: " + look.why + "; give --force to redo it";
}

}  // namespace blocknlm::cli
