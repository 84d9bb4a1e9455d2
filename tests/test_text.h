// Test helpers: texts that end exactly at their NUL, and buffers with
// poisoned guard bytes on both sides.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

// A NUL-terminated copy of `content` in a block of exactly its size, so that
// AddressSanitizer reports any read past the terminating NUL.
class Text {
public:
    explicit Text(const std::string& content)
        : size_(content.size()), bytes_(new char[content.size() + 1]) {
        std::memcpy(bytes_.get(), content.c_str(), content.size() + 1);
    }
    const char* at(std::size_t offset) const { return bytes_.get() + offset; }
    const char* begin() const { return bytes_.get(); }
    // Offset of `position` from the start; -1 for nullptr.
    long offsetOf(const char* position) const {
        return position == nullptr ? -1 : static_cast<long>(position - bytes_.get());
    }
    std::size_t size() const { return size_; }

private:
    std::size_t size_;
    std::unique_ptr<char[]> bytes_;
};

// A buffer of `size` bytes between two guards of poison; its own bytes start
// poisoned too, so a read of a byte never written shows.
class GuardedBuffer {
public:
    static constexpr unsigned char Poison = 0x55;
    static constexpr std::size_t Guard = 16;

    explicit GuardedBuffer(std::size_t size)
        : size_(size), bytes_(new unsigned char[size + 2 * Guard]) {
        std::memset(bytes_.get(), Poison, size + 2 * Guard);
    }
    char* data() { return reinterpret_cast<char*>(bytes_.get() + Guard); }
    std::string text() { return std::string(data(), strnlen(data(), size_)); }
    // True when no byte around the buffer was written.
    bool guardsIntact() const {
        for (std::size_t i = 0; i < Guard; ++i) {
            if (bytes_[i] != Poison || bytes_[Guard + size_ + i] != Poison) return false;
        }
        return true;
    }
    bool untouched() const {
        for (std::size_t i = 0; i < size_ + 2 * Guard; ++i) {
            if (bytes_[i] != Poison) return false;
        }
        return true;
    }

private:
    std::size_t size_;
    std::unique_ptr<unsigned char[]> bytes_;
};
