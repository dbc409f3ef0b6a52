#include "kestrix/base/record.h"

#include <fmt/format.h>

namespace kestrix::base {

bool RecordReader::need(std::size_t n, const char* what) {
  if (!ok()) return false;
  if (in_.size() - pos_ < n) {
    error_ = fmt::format("unexpected end of input: {} needs {} bytes at offset {}, {} remain", what, n,
                         pos_, in_.size() - pos_);
    return false;
  }
  return true;
}

bool RecordReader::boolean() {
  const std::size_t at = pos_;
  const std::uint8_t v = u8();
  if (v > 1) {
    fail(fmt::format("invalid value: integer `{}`, expected a boolean (0 or 1) at offset {}", v, at));
    return false;
  }
  return v == 1;
}

std::size_t RecordReader::count(std::size_t min_element_size) {
  const std::size_t at = pos_;
  const std::uint64_t n = u64();
  if (!ok()) return 0;
  const std::size_t left = in_.size() - pos_;
  const bool fits = min_element_size == 0 ? n <= left : n <= left / min_element_size;
  if (!fits) {
    fail(fmt::format("invalid length {} at offset {}: only {} bytes remain", n, at, left));
    return 0;
  }
  return static_cast<std::size_t>(n);
}

bool RecordReader::option_tag() {
  const std::size_t at = pos_;
  const std::uint8_t tag = u8();
  if (tag > 1) {
    fail(fmt::format("invalid value: integer `{}`, expected option tag 0 or 1 at offset {}", tag, at));
    return false;
  }
  return tag == 1;
}

std::uint32_t RecordReader::variant(std::uint32_t variants) {
  const std::size_t at = pos_;
  const std::uint32_t index = u32();
  if (ok() && index >= variants) {
    fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {} at offset {}", index,
                     variants, at));
    return 0;
  }
  return index;
}

std::vector<std::uint8_t> RecordReader::bytes() {
  const std::size_t n = count(1);
  auto span = raw(n);
  return {span.begin(), span.end()};
}

std::string RecordReader::string() {
  const std::size_t n = count(1);
  auto span = raw(n);
  return {reinterpret_cast<const char*>(span.data()), span.size()};
}

std::span<const std::uint8_t> RecordReader::raw(std::size_t n) {
  if (!need(n, "bytes")) return {};
  auto out = in_.subspan(pos_, n);
  pos_ += n;
  return out;
}

void RecordReader::fail(std::string message) {
  if (ok()) error_ = std::move(message);
}

Result<void> RecordReader::finish() {
  if (!ok()) return err(error_);
  if (!at_end()) {
    fail(fmt::format("trailing bytes: {} unread after offset {}", in_.size() - pos_, pos_));
    return err(error_);
  }
  return {};
}

}  // namespace kestrix::base
