// Reading and writing NIfTI images as arrays of doubles.
//
// The NIfTI library converts headers to and from its nifti_image, which keeps
// the geometry; the files themselves are read and written here. The library
// would zero non-finite samples, trust any vox_offset, take NIfTI-2 files for
// something else, and could only write by file name, where a name can be
// swapped for a link between two calls.
//
// The header is opened and checked in niftiHeader.cpp, the samples read in
// niftiReader.cpp and written in niftiWriter.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nifti2_io.h>

#include "apps/cli/files/uniqueDescriptor.h"

namespace blocknlm::cli {

struct NiftiDeleter {
    void operator()(nifti_image* image) const;
};
using NiftiHeader = std::unique_ptr<nifti_image, NiftiDeleter>;

// A 3-D or 4-D image: samples as doubles with the file's scaling applied,
// x fastest, then y, z and the volume index. A 1-D or 2-D image has extents
// of 1 for the missing axes.
struct Image {
    NiftiHeader header;                 // geometry and metadata, without data
    std::array<int, 3> extents{};       // nx, ny, nz
    std::int64_t volumeCount = 1;       // the fourth extent
    std::array<double, 3> spacing{1.0, 1.0, 1.0};  // pixdim of x, y, z
    int datatype = 0;                   // the file's NIfTI datatype code
    std::vector<double> samples;        // empty until the samples are read
    std::int64_t voxelsPerVolume() const { return static_cast<std::int64_t>(extents[0]) * extents[1] * extents[2]; }
    std::int64_t sampleCount() const { return voxelsPerVolume() * volumeCount; }
};

// An image whose header has been read and checked, with its file held open
// so that the samples come from the very file the header did.
struct OpenedImage {
    Image image;
    std::string path;
    UniqueDescriptor descriptor;
    std::int64_t dataOffset = 0;  // where the samples start in the (uncompressed) stream
    bool swapped = false;         // the file's byte order is not the machine's
    bool compressed = false;      // gzip: the samples can only be read in order
    // The file as it was opened: its modification time, its status change
    // time (which no user can set back, as touch -r sets the other) and its
    // size, against which every later read is checked.
    std::int64_t modifiedSeconds = 0, modifiedNanoseconds = 0, size = 0;
    std::int64_t changedSeconds = 0, changedNanoseconds = 0;
};

// Opens path, which must be a regular file (or a link to one): NIfTI-1 or
// NIfTI-2 in a single .nii or .nii.gz file, in either byte order, of every
// real datatype. A vox_offset below the header's end counts as the header's
// end, as the format prescribes; the samples are not read yet.
// Throws CliError(exitInput) naming the file and the problem.
OpenedImage openImage(const std::string& path);

// The JSON record that blocknlm wrote into the header of the file open on
// descriptor (its first comment extension), read without moving the
// descriptor's offset; nullopt for a file without one, or no NIfTI file.
std::optional<std::string> readEmbeddedRecord(int descriptor);

// Refuses (CliError(exitInput)) a file written to since it was opened: a run
// that reads it piece by piece would mix two images.
void requireUnchanged(const OpenedImage& opened);

// Asks for the whole 2 MiB pages of [begin, begin + bytes) to be backed by
// huge pages where the system offers them (transparent huge pages on
// request): a large array of samples then costs one fault every 2 MiB at its
// first touch instead of one every 4 KiB, which on a virtual machine takes
// longer than filling it. Only advice; nothing changes where it is not had.
void adviseHugePages(const void* begin, std::size_t bytes);

// Reads the samples into opened.image.samples, exactly as stored (NaN and
// infinities included) with scl_slope and scl_inter applied.
// Throws CliError(exitInput) when the data is truncated or damaged.
void readSamples(OpenedImage& opened);

// readSamples on up to threads threads (>= 1): an uncompressed file's
// samples a piece at a time, each piece read (pread) and converted by
// whichever thread takes it next, so that neither the reading nor what is
// gathered from the samples waits for one thread; a compressed file, which
// reads only in order, on the calling thread. piecesRead(thread, samples,
// count), when given, receives every sample exactly once, in pieces of
// image.samples as soon as they are there, on the thread (0 <= thread <
// threads) that read them, several at once. Throws CliError(exitInput) as
// readSamples does, the first exception of piecesRead, and std::system_error
// when a thread cannot be started.
using PiecesRead = std::function<void(int thread, const double* samples, std::size_t count)>;
void readSamples(OpenedImage& opened, int threads, const PiecesRead& piecesRead);

// The samples of an uncompressed image, read from its file a box at a time
// rather than all at once, so that a volume larger than memory can be worked
// through piece by piece. They are read with pread, not through a mapping:
// a mapped read brings whole cached folios into the process, up to three
// times the rows a box touches, and no advice keeps them out, while a read
// leaves the pages in the file's cache, where the kernel can reclaim them.
class BoxReader {
public:
    explicit BoxReader(const OpenedImage& opened);

    // The samples of the box [low, high) of one volume of the series, as
    // readSamples gives them (scaling applied, non-finite values kept), x
    // fastest, into out. Throws CliError(exitInput) when the file cannot be
    // read, or was cut short since it was opened.
    void readBox(std::int64_t volume, const std::array<std::int64_t, 3>& low, const std::array<std::int64_t, 3>& high,
                 double* out) const;

private:
    const Image& image;
    const std::string& path;
    int descriptor;
    std::int64_t dataOffset;
    bool swapped;
    int bytesPerSample = 0;
};

// openImage, then readSamples.
Image readImage(const std::string& path);

enum class OutputType { float32, float64, input };
OutputType parseOutputType(const std::string& name);  // throws CliError(exitUsage)
// The datatype code that type gives for an input of datatype inputType.
int outputDatatype(OutputType type, int inputType);

// What a written image records of the run that made it: the header's
// description (at most 79 characters) and a comment extension (NIfTI ecode
// 6), each left out when empty.
struct Provenance {
    std::string description;
    std::string comment;
};

// Writes samples as a single-file NIfTI image into descriptor, a new empty
// file, gzip-compressed when compressed: NIfTI-1 where every extent fits it,
// NIfTI-2 otherwise, with the geometry of like (qform, sform and their
// codes, pixdim, units, intent, description). Converts to the datatype
// chosen: float32 and float64 without scaling, float32 refusing finite
// samples beyond its range; input in like's type, rounded and clamped, and
// with like's scl_slope and scl_inter where it has them. The file is synced and read back
// before it counts as written. Errors name shownName.
// The gzip stream is compressed on threads threads (>= 1; default 1), a
// level-6 deflate cut into pieces of fixed size (parallelGzip.h), so that
// its bytes are the same at every thread count; it takes about 1.3 MiB a
// thread beyond one.
// Throws CliError(exitOutput), or CliError(exitOutOfMemory) when the
// compression finds no memory.
void writeImage(int descriptor, const std::string& shownName, bool compressed, const Image& like,
                const std::vector<double>& samples, OutputType type, const Provenance& provenance = {},
                int threads = 1);

// writeImage for like.sampleCount() samples at samples.
void writeImage(int descriptor, const std::string& shownName, bool compressed, const Image& like,
                const double* samples, OutputType type, const Provenance& provenance = {}, int threads = 1);

// The samples of an image made a piece at a time: count samples from the
// first (x fastest, over the whole series), into scratch or elsewhere, and
// where they are. Valid until the next call.
using SamplePieces = std::function<const double*(std::size_t first, std::size_t count, double* scratch)>;

// writeImage for like.sampleCount() samples that pieces makes as they are
// written, so that no whole copy of them is held: a piece of 4 MiB at a time.
// A finite sample beyond float32's range is refused as its piece is reached.
void writeImage(int descriptor, const std::string& shownName, bool compressed, const Image& like,
                const SamplePieces& pieces, OutputType type, const Provenance& provenance = {}, int threads = 1);

// A header of like's grid and metadata for a single volume (a series' fourth
// extent taken away), without samples: for what a run writes of one volume,
// like its noise level.
Image singleVolumeLike(const Image& like);

// The values that writeImage(..., like, samples, type) stores, as a reader
// gets them back: rounded to float32, or to like's type and scaling.
void storedValues(const Image& like, OutputType type, const double* values, std::size_t count, double* out);

// How an output file is laid out: its header bytes (NIfTI-1 where every
// extent and the scaling fit it, NIfTI-2 otherwise; the samples follow at
// header.size()), the datatype, and the scaling integer samples are stored
// in. Throws CliError(exitOutput) naming shownName.
struct OutputLayout {
    std::vector<unsigned char> header;
    int datatype = 0;
    std::size_t bytesPerSample = 0;
    bool keepScaling = false;  // stored = (value - intercept) / slope
    double slope = 1.0, intercept = 0.0;
};
OutputLayout outputLayout(const Image& like, OutputType type, const std::string& shownName,
                          const Provenance& provenance = {});

// Converts count values to layout's datatype and scaling into out, rounding
// and clamping for integer types; scratch is reused between calls.
void storeForOutput(const OutputLayout& layout, const double* values, std::size_t count, unsigned char* out,
                    std::vector<double>& scratch);

// An uncompressed output file laid out in full and mapped, so that pieces of
// it can be stored in any order without the whole image in memory. The
// space is reserved first, so that a full disk is an error here rather than
// a fault when a page is written. Errors name shownName:
// CliError(exitOutput).
class MappedOutput {
public:
    MappedOutput(int descriptor, const std::string& shownName, const Image& like, OutputType type,
                 const Provenance& provenance = {});
    ~MappedOutput();
    MappedOutput(const MappedOutput&) = delete;
    MappedOutput& operator=(const MappedOutput&) = delete;

    // Stores the values of the box [low, high) of one volume, x fastest.
    void writeBox(std::int64_t volume, const std::array<std::int64_t, 3>& low, const std::array<std::int64_t, 3>& high,
                  const double* values);
    // Lets go of the whole pages from the first row [y0, z0] to the end of the
    // last row [y1 - 1, z1 - 1] of one volume: what was written stays in the
    // file's cache until it reaches the disk, but no longer counts as this
    // run's memory; a page written again later comes back from that cache.
    void releaseRows(std::int64_t volume, std::int64_t y0, std::int64_t y1, std::int64_t z0, std::int64_t z1);
    // Writes the mapping back and syncs the file.
    void finish();

private:
    const Image& like;
    std::string shownName;
    int descriptor;
    OutputLayout layout;
    unsigned char* mapping = nullptr;
    std::size_t mappedBytes = 0;
    std::vector<double> scratch;
};

// Finite samples that the output datatype cannot hold without turning them
// into infinities: their number and the largest magnitude among them.
struct RangeExcess {
    std::int64_t count = 0;
    double largestMagnitude = 0.0;
};
RangeExcess float32RangeExcess(const std::vector<double>& samples);
RangeExcess float32RangeExcess(const double* samples, std::size_t count);

// An uncompressed output written a volume at a time, in any order and from
// several threads at once, so that each volume is converted and written as
// soon as it is made instead of the whole image after the last: the file as
// writeImage lays it out, byte for byte. Each piece is read back as it is
// written and its way to the disk started at once, and the file's sync
// begins on a thread of its own as soon as the last volume is written (while
// the caller lets go of its engines), so that finish() has little left to
// wait for. Errors name shownName: CliError(exitOutput).
class VolumeOutput {
public:
    // Lays out like's header (outputLayout) and writes it into descriptor, a
    // new empty file.
    VolumeOutput(int descriptor, const std::string& shownName, const Image& like, OutputType type,
                 const Provenance& provenance = {});
    ~VolumeOutput();
    VolumeOutput(const VolumeOutput&) = delete;
    VolumeOutput& operator=(const VolumeOutput&) = delete;

    // Converts the like.voxelsPerVolume() values of volume (0 <= volume <
    // like.volumeCount) and writes them at their place. Safe from several
    // threads at once for different volumes; each volume once.
    void writeVolume(std::int64_t volume, const double* values);
    // Once every volume is written: refuses finite values beyond float32's
    // range where the output is float32 (as writeImage does, counting them
    // over the whole image), a volume left out, then syncs the file.
    void finish();

private:
    const Image& like;
    std::string shownName;
    int descriptor;
    OutputLayout layout;
    std::mutex mutex;  // over what follows
    RangeExcess excess;
    std::int64_t volumesWritten = 0;
    std::thread syncing;  // fsync, once every volume is written
    int syncError = 0;    // its errno, or 0
};

// A new image of the given extents and spacing in millimetres, with an
// identity orientation, for generated volumes.
Image makeImage(int nx, int ny, int nz, double spacing, const std::string& description);

const char* datatypeName(int datatype);

}  // namespace blocknlm::cli
