// Counts the bytes the global operator new hands out, for the tests that
// check a plan's memory estimate and that a run allocates nothing. It
// replaces the program's operator new and delete, so exactly one file of a
// test program includes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> counting{false};
std::atomic<std::uint64_t> countedBytes{0};

void* allocate(std::size_t size) {
    if (counting) countedBytes += size;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

// The bytes operator new hands out while work() runs.
template <class Work>
std::uint64_t bytesAllocatedBy(Work work) {
    countedBytes = 0;
    counting = true;
    work();
    counting = false;
    return countedBytes;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
