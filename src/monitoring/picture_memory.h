// Memory for one picture while a capture works on it: mapped from the system instead of taken
// from the allocator, with huge pages asked for, and given back the moment it is released. A
// screenshot's buffers are large (tens of megabytes on a 4K screen) and needed for a few
// milliseconds a minute: from the allocator they would either stay in the process between
// captures or, trimmed, be faulted in again page by page (thousands of faults) at every capture.
#pragma once

#include <cstddef>

namespace zm {

class PictureMemory {
public:
    PictureMemory() = default;
    explicit PictureMemory(size_t bytes);  // throws std::bad_alloc when the system has no room
    ~PictureMemory();
    PictureMemory(PictureMemory&& other) noexcept;
    PictureMemory& operator=(PictureMemory&& other) noexcept;
    PictureMemory(const PictureMemory&) = delete;
    PictureMemory& operator=(const PictureMemory&) = delete;

    unsigned char* data() const { return _data; }
    size_t size() const { return _size; }
    void release();

private:
    unsigned char* _data = nullptr;
    size_t _size = 0;
};

}  // namespace zm
