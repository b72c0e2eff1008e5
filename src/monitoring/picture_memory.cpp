#include "monitoring/picture_memory.h"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace zm {

PictureMemory::PictureMemory(size_t bytes) {
    if (bytes == 0) return;
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(memory, bytes, MADV_HUGEPAGE);  // a hint: without it the picture is in small pages
#endif
    _data = static_cast<unsigned char*>(memory);
    _size = bytes;
}

PictureMemory::~PictureMemory() { release(); }

PictureMemory::PictureMemory(PictureMemory&& other) noexcept
    : _data(std::exchange(other._data, nullptr)), _size(std::exchange(other._size, 0)) {}

PictureMemory& PictureMemory::operator=(PictureMemory&& other) noexcept {
    if (this != &other) {
        release();
        _data = std::exchange(other._data, nullptr);
        _size = std::exchange(other._size, 0);
    }
    return *this;
}

void PictureMemory::release() {
    if (_data) munmap(_data, _size);
    _data = nullptr;
    _size = 0;
}

}  // namespace zm
