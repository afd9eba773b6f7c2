#pragma once
// The allocator's side of memory: freed memory is kept for reuse (tcmalloc keeps it until
// asked, the C library's allocator until trimmed), so a moment that frees much at once
// hands it back explicitly.
namespace core {

// Returns the allocator's free memory to the system. Costs a few milliseconds: for moments
// like a start request that replaces every table, not for a data path.
void ReleaseFreeMemory();

}  // namespace core
