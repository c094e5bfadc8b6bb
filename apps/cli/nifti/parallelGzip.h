// One gzip member compressed on several threads at once, with the same bytes
// whatever their number.
//
// The uncompressed stream is cut into pieces of a fixed size
// (gzipPieceBytes), each deflated on its own with the 32 KiB before it as
// its dictionary, so that it still finds the matches that reach back into
// the previous piece; every piece but the last ends on a sync flush (a
// byte-aligned empty stored block), so that the pieces concatenate into one
// deflate stream that any gzip reader inflates as it would a single-threaded
// one. The cut depends only on the offsets in the stream, and a piece's
// deflation only on its bytes and its dictionary, never on which thread ran
// it or how the stream was handed in: the file is the same at every thread
// count, one thread included.
#pragma once

#include <zlib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace blocknlm::cli {

// The uncompressed bytes of a piece: 256 KiB. Large enough that the sync
// flush and the fresh start of each piece cost well under 1% of the size,
// small enough that an image of a few tens of MiB gives every thread several
// pieces. Fixed: the bytes of a file depend on it.
constexpr std::size_t gzipPieceBytes = std::size_t{256} << 10;

// The deflate level of every compressed output, as gzip's default.
constexpr int gzipLevel = 6;

// zlib refused to compress (not for want of memory, which is std::bad_alloc).
class GzipFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ParallelGzip {
public:
    // Where the compressed bytes go, in order: the gzip header first, the
    // trailer last. An exception it throws leaves the stream unusable and
    // comes out of the call of write or finish that made the bytes.
    using Sink = std::function<void(const unsigned char* bytes, std::size_t size)>;

    // threads (>= 1; fewer when the system starts fewer) deflate the pieces:
    // with 1 each piece is deflated on the calling thread as it fills.
    // At most 2 x threads pieces wait to be written at once, each of
    // gzipPieceBytes and its compressed bytes, beside one deflate state
    // (about 270 KiB) a thread at work: about 1.3 MiB a thread.
    ParallelGzip(int threads, Sink sink);
    ~ParallelGzip();
    ParallelGzip(const ParallelGzip&) = delete;
    ParallelGzip& operator=(const ParallelGzip&) = delete;

    // Appends size bytes to the uncompressed stream. Throws GzipFailure,
    // std::bad_alloc, or what the sink throws.
    void write(const unsigned char* bytes, std::size_t size);
    // Compresses what is left, writes the trailer (CRC-32 and length mod
    // 2^32) and waits for every piece: the member is complete when it
    // returns. Throws as write does.
    void finish();

    // The CRC-32 and the length of the uncompressed bytes written so far out
    // of the sink (all of them once finish returns).
    uLong checksum() const { return streamChecksum; }
    std::uint64_t length() const { return streamLength; }

private:
    struct Piece;
    static int deflatePiece(Piece& piece);
    void submit(bool last);
    void writeOldest();
    void work();

    Sink sink;
    std::unique_ptr<Piece> filling;                  // the piece being filled
    std::vector<unsigned char> previousTail;         // the last 32 KiB before it
    std::vector<std::unique_ptr<Piece>> spare;       // written, to be filled again
    std::deque<std::unique_ptr<Piece>> unwritten;    // submitted, oldest first
    std::size_t unwrittenLimit = 0;
    uLong streamChecksum;
    std::uint64_t streamLength = 0;
    bool finished = false;

    std::mutex mutex;  // over pending, stopping and each piece's done
    std::condition_variable workReady, pieceDone;
    std::deque<Piece*> pending;  // submitted, not yet taken by a thread
    bool stopping = false;
    std::vector<std::thread> workers;
};

}  // namespace blocknlm::cli
