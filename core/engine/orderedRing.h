// The ordered ring of pending block estimates. The grid's pieces are
// computed in parallel into a ring of slots, and aggregated strictly in piece
// order, so that the sums of overlapping blocks are formed in grid order
// whatever the thread count.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace blocknlm {

class OrderedRing {
public:
    // Makes room once for rings of up to slots slots, so that plan() never
    // allocates for them.
    void reserve(int slots) { filledBy.reserve(static_cast<std::size_t>(slots)); }

    // Sizes the ring before a run: pieceCount pieces through slots slots,
    // handed out piecesPerTurn consecutive pieces at a time. No ring (slots 0)
    // where there are no pieces. Allocates only beyond what reserve() made room for.
    void plan(std::int64_t pieceCount, int slots, int piecesPerTurn) {
        this->pieceCount = pieceCount;
        this->slots = slots;
        this->piecesPerTurn = piecesPerTurn;
        filledBy.resize(static_cast<std::size_t>(slots));
    }

    std::int64_t pieces() const { return pieceCount; }
    int slotOf(std::int64_t piece) const { return static_cast<int>(piece % slots); }

    // Starts a run: no piece handed out, none aggregated, no wait counted.
    void restart() {
        nextTurn = 0;
        aggregatedPieces = 0;
        aggregating = false;
        waits = {};
        std::fill(filledBy.begin(), filledBy.end(), 0);
    }

    // The waits for a free slot since restart(), summed over the workers.
    // Only a wait that happens reads the clock, so the count costs nothing
    // while the ring is long enough. Read it once work() has returned on
    // every worker.
    struct SlotWaits {
        std::int64_t count = 0;
        std::int64_t nanoseconds = 0;
    };
    SlotWaits slotWaits() const { return waits; }

    // What each worker runs until every piece is handed out. compute(piece)
    // fills the piece's slot; aggregate(piece) adds it to the output;
    // aggregated(piecesDone) follows each aggregation, under the ring's lock,
    // so its calls come in order. None of them may throw. Once *stop (when
    // given) is set, no further turn is handed out: the pieces already handed
    // out are a prefix of the grid and all complete, so nothing waits for a
    // piece that never comes, and work() returns early.
    //
    // Invariant: pieces are handed out in grid order, a few consecutive ones
    // per turn; a piece is computed into its slot only after the piece that
    // held the slot before has been aggregated, and pieces are aggregated
    // strictly in grid order by whichever worker completes the next one due.
    // The smallest piece not yet computed never waits, so the ring cannot
    // deadlock.
    template <class Compute, class Aggregate, class Aggregated>
    void work(Compute&& compute, Aggregate&& aggregate, Aggregated&& aggregated,
              const std::atomic<bool>* stop = nullptr) {
        for (;;) {
            if (stop && stop->load(std::memory_order_relaxed)) return;
            const std::int64_t firstPiece = nextTurn.fetch_add(1) * piecesPerTurn;
            if (firstPiece >= pieceCount) return;
            const std::int64_t lastPiece = std::min(pieceCount, firstPiece + piecesPerTurn);
            for (std::int64_t piece = firstPiece; piece < lastPiece; ++piece)
                complete(piece, compute, aggregate, aggregated);
        }
    }

private:
    template <class Compute, class Aggregate, class Aggregated>
    void complete(std::int64_t piece, Compute& compute, Aggregate& aggregate, Aggregated& aggregated) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            const auto slotFree = [&] { return aggregatedPieces > piece - slots; };
            if (!slotFree()) {
                const auto start = std::chrono::steady_clock::now();
                slotFreed.wait(lock, slotFree);
                ++waits.count;
                waits.nanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count();
            }
        }
        compute(piece);
        std::unique_lock<std::mutex> lock(mutex);
        filledBy[static_cast<std::size_t>(slotOf(piece))] = piece + 1;
        // One worker at a time aggregates, outside the lock, so that the others
        // only mark their pieces and go on. The flag is tested and cleared
        // under the lock, so no completed piece is left unaggregated.
        if (aggregating) return;
        aggregating = true;
        while (aggregatedPieces < pieceCount &&
               filledBy[static_cast<std::size_t>(slotOf(aggregatedPieces))] == aggregatedPieces + 1) {
            const std::int64_t next = aggregatedPieces;
            lock.unlock();
            aggregate(next);
            lock.lock();
            aggregatedPieces = next + 1;
            aggregated(aggregatedPieces);
            slotFreed.notify_all();
        }
        aggregating = false;
    }

    std::int64_t pieceCount = 0;
    int slots = 0;
    int piecesPerTurn = 1;
    std::vector<std::int64_t> filledBy;  // per slot, piece + 1 once that piece is computed into it

    std::atomic<std::int64_t> nextTurn{0};
    std::mutex mutex;
    std::condition_variable slotFreed;
    std::int64_t aggregatedPieces = 0;
    bool aggregating = false;
    SlotWaits waits;  // under the mutex
};

}  // namespace blocknlm
