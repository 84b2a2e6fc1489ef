// A growable byte buffer on malloc and realloc. A large buffer lives in pages
// of its own, which realloc moves by remapping them, so growing it never holds
// the old and the new copy at once, and bytes reserved but not yet written
// take no memory.
//
// Thread rules: none; a ByteBuffer is a plain value.
#pragma once

#include <cstddef>
#include <string_view>

namespace natter {

class ByteBuffer {
 public:
  ByteBuffer() noexcept = default;
  explicit ByteBuffer(std::string_view bytes);
  ByteBuffer(const ByteBuffer& other) : ByteBuffer(other.view()) {}
  ByteBuffer& operator=(const ByteBuffer& other);
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ~ByteBuffer();

  char* data() noexcept { return data_; }
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data_, size_}; }

  // Room for exactly `capacity` bytes, if there is less now.
  void reserve(std::size_t capacity);
  // The size, within the capacity; new bytes are not initialised.
  void resize(std::size_t size) noexcept { size_ = size; }
  void append(std::string_view bytes);
  void push_back(char byte) { append(std::string_view(&byte, 1)); }
  // Drops the first `count` bytes.
  void erase_front(std::size_t count) noexcept;
  // Gives back the capacity past the size (for a large buffer, its pages).
  void shrink_to_fit() noexcept;

  friend bool operator==(const ByteBuffer& a, const ByteBuffer& b) noexcept {
    return a.view() == b.view();
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace natter
