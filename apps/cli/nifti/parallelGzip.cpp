#include "apps/cli/nifti/parallelGzip.h"

#include <algorithm>
#include <new>
#include <string>
#include <system_error>

namespace blocknlm::cli {

namespace {

// What deflate may look back over: the dictionary a piece starts from.
constexpr std::size_t windowBytes = std::size_t{1} << 15;

// The header gzwrite gives a level-6 stream: magic, deflate, no flags, no
// modification time (which would make two runs' files differ), no extra
// flags, Unix.
constexpr unsigned char gzipHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

void putLittleEndian(unsigned char* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

struct ParallelGzip::Piece {
    std::vector<unsigned char> input, dictionary, output;
    bool last = false;
    uLong checksum = 0;  // CRC-32 of input
    bool done = false;   // under the mutex while threads deflate
    int failure = Z_OK;  // zlib's code when deflating failed
};

// Raw deflate of piece.input from piece.dictionary into piece.output, ended
// on a sync flush, or on the final block for the last piece. A new deflate
// state every piece rather than a reset one, which keeps the previous
// input in its window: that a piece's bytes never depend on what the same
// thread deflated before would then rest on how zlib's match search reads
// its window. The new state costs about 270 KiB of allocation against
// 256 KiB to deflate.
int ParallelGzip::deflatePiece(Piece& piece) {
    z_stream stream{};
    int status = deflateInit2(&stream, gzipLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (status != Z_OK) return status;
    struct Ending {
        z_stream& stream;
        ~Ending() { deflateEnd(&stream); }
    } ending{stream};
    if (!piece.dictionary.empty()) {
        status = deflateSetDictionary(&stream, piece.dictionary.data(), static_cast<uInt>(piece.dictionary.size()));
        if (status != Z_OK) return status;
    }
    // Room for the piece stored, which a sync flush may pass by a few bytes;
    // more is made if it does.
    piece.output.resize(deflateBound(&stream, piece.input.size()) + 16);
    stream.next_in = piece.input.data();
    stream.avail_in = static_cast<uInt>(piece.input.size());
    const int flush = piece.last ? Z_FINISH : Z_SYNC_FLUSH;
    std::size_t produced = 0;
    for (;;) {
        stream.next_out = piece.output.data() + produced;
        stream.avail_out = static_cast<uInt>(piece.output.size() - produced);
        status = deflate(&stream, flush);
        produced = piece.output.size() - stream.avail_out;
        if (status == Z_STREAM_ERROR) return status;
        // Space left over means the flush is complete.
        if (piece.last ? status == Z_STREAM_END : stream.avail_in == 0 && stream.avail_out > 0) break;
        if (stream.avail_out > 0) return status == Z_OK ? Z_BUF_ERROR : status;
        piece.output.resize(piece.output.size() * 2);
    }
    piece.output.resize(produced);
    piece.checksum = crc32_z(crc32(0L, Z_NULL, 0), piece.input.data(), piece.input.size());
    return Z_OK;
}

ParallelGzip::ParallelGzip(int threads, Sink sink) : sink(std::move(sink)), streamChecksum(crc32(0L, Z_NULL, 0)) {
    filling = std::make_unique<Piece>();
    filling->input.reserve(gzipPieceBytes);
    this->sink(gzipHeader, sizeof gzipHeader);
    // Threads last: nothing after them can throw, so the destructor, which
    // a throwing constructor would not run, always stops them.
    for (int i = 1; threads > 1 && i <= threads; ++i) {
        try {
            workers.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // fewer threads: the same bytes, later
        }
    }
    unwrittenLimit = 2 * std::max<std::size_t>(1, workers.size());
}

ParallelGzip::~ParallelGzip() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    workReady.notify_all();
    for (std::thread& worker : workers) worker.join();
}

void ParallelGzip::work() {
    for (;;) {
        Piece* piece = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex);
            workReady.wait(lock, [&] { return stopping || !pending.empty(); });
            if (stopping) return;
            piece = pending.front();
            pending.pop_front();
        }
        int failure = Z_OK;
        try {
            failure = deflatePiece(*piece);
        } catch (const std::bad_alloc&) {
            failure = Z_MEM_ERROR;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            piece->failure = failure;
            piece->done = true;
        }
        pieceDone.notify_all();
    }
}

void ParallelGzip::write(const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        // A full piece waits for more bytes before it goes: only then is it
        // known not to be the last.
        if (filling->input.size() == gzipPieceBytes) submit(false);
        const std::size_t take = std::min(size, gzipPieceBytes - filling->input.size());
        filling->input.insert(filling->input.end(), bytes, bytes + take);
        bytes += take;
        size -= take;
    }
}

void ParallelGzip::submit(bool last) {
    std::unique_ptr<Piece> piece = std::move(filling);
    piece->last = last;
    piece->done = false;
    piece->failure = Z_OK;
    piece->dictionary = previousTail;
    const std::size_t tail = std::min(piece->input.size(), windowBytes);
    previousTail.assign(piece->input.end() - static_cast<std::ptrdiff_t>(tail), piece->input.end());
    if (spare.empty()) {
        filling = std::make_unique<Piece>();
        filling->input.reserve(gzipPieceBytes);
    } else {
        filling = std::move(spare.back());
        spare.pop_back();
        filling->input.clear();
    }
    if (workers.empty()) {
        piece->failure = deflatePiece(*piece);
        piece->done = true;
        unwritten.push_back(std::move(piece));
        writeOldest();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        pending.push_back(piece.get());
    }
    workReady.notify_one();
    unwritten.push_back(std::move(piece));
    while (unwritten.size() > unwrittenLimit) writeOldest();
}

void ParallelGzip::writeOldest() {
    Piece& piece = *unwritten.front();
    if (!workers.empty()) {
        std::unique_lock<std::mutex> lock(mutex);
        pieceDone.wait(lock, [&] { return piece.done; });
    }
    if (piece.failure == Z_MEM_ERROR) throw std::bad_alloc();
    if (piece.failure != Z_OK)
        throw GzipFailure("zlib could not compress it (zlib error " + std::to_string(piece.failure) + ")");
    sink(piece.output.data(), piece.output.size());
    streamChecksum = crc32_combine(streamChecksum, piece.checksum, static_cast<z_off_t>(piece.input.size()));
    streamLength += piece.input.size();
    spare.push_back(std::move(unwritten.front()));
    unwritten.pop_front();
}

void ParallelGzip::finish() {
    if (finished) return;
    submit(true);
    while (!unwritten.empty()) writeOldest();
    unsigned char trailer[8];
    putLittleEndian(trailer, static_cast<std::uint32_t>(streamChecksum));
    putLittleEndian(trailer + 4, static_cast<std::uint32_t>(streamLength));
    sink(trailer, sizeof trailer);
    finished = true;
}

}  // namespace blocknlm::cli
