// The realloc-backed byte buffer.
#include "client/byte_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace natter {

ByteBuffer::ByteBuffer(std::string_view bytes) { append(bytes); }

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) {
  if (this != &other) {
    // The block already held is reused when it is large enough; if append throws, the buffer is
    // left empty.
    size_ = 0;
    append(other.view());
  }
  return *this;
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  // Both objects would otherwise free the same block.
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { std::free(data_); }

void ByteBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  // A failed realloc leaves the old block valid, so data_ changes only after the check and the
  // contents survive the throw.
  void* grown = std::realloc(data_, capacity);
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
}

void ByteBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  // Growing by at least half keeps repeated small appends cheap: a full 100 bytes plus one more
  // reserves 150. The bytes must not lie in this buffer then, as realloc may move it before the
  // copy.
  if (data_ == nullptr || size_ + bytes.size() > capacity_)
    reserve(std::max(size_ + bytes.size(), capacity_ + capacity_ / 2));
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void ByteBuffer::shrink_to_fit() noexcept {
  // An empty buffer keeps its block, since realloc to size zero may free it and return null,
  // leaving data_ dangling.
  if (size_ == capacity_ || size_ == 0) return;
  if (void* smaller = std::realloc(data_, size_); smaller != nullptr) {
    data_ = static_cast<char*>(smaller);
    capacity_ = size_;
  }
}

void ByteBuffer::erase_front(std::size_t count) noexcept {
  // A count past the end empties the buffer. The capacity stays, and the ranges may overlap, hence
  // memmove.
  count = std::min(count, size_);
  if (count != 0 && count != size_) std::memmove(data_, data_ + count, size_ - count);
  size_ -= count;
}

}  // namespace natter
