#include "kestrix/base/diag.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "kestrix/base/env.h"
#include "kestrix/base/file_append.h"

namespace kestrix::base {
namespace {

// One lock for every file append, so lines from concurrent threads land whole.
std::mutex& append_mutex() {
  static std::mutex m;
  return m;
}

void write_line(std::FILE* out, const std::string& text) {
  std::string line = text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

template <class V>
void append_kv(std::string& text, std::string_view key, const V& value) {
  fmt::format_to(std::back_inserter(text), " {}={}", key, value);
}

}  // namespace

DiagLine& DiagLine::kv(std::string_view key, std::string_view value) {
  append_kv(text_, key, value);
  return *this;
}
DiagLine& DiagLine::kv(std::string_view key, bool value) {
  append_kv(text_, key, value);
  return *this;
}
DiagLine& DiagLine::kv(std::string_view key, char value) {
  append_kv(text_, key, value);
  return *this;
}
DiagLine& DiagLine::kv(std::string_view key, double value) {
  append_kv(text_, key, value);
  return *this;
}
DiagLine& DiagLine::kv(std::string_view key, float value) {
  append_kv(text_, key, value);
  return *this;
}
DiagLine& DiagLine::kv_signed(std::string_view key, long long value) {
  append_kv(text_, key, value);
  return *this;
}
DiagLine& DiagLine::kv_unsigned(std::string_view key, unsigned long long value) {
  append_kv(text_, key, value);
  return *this;
}

bool append_line_to_file(const std::string& path, std::string_view line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  std::string text(line);
  text += '\n';
  ssize_t written;
  do {
    written = ::write(fd, text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  ::close(fd);
  return written == static_cast<ssize_t>(text.size());
}

DiagLine::DiagLine(std::string_view prefix, std::string_view event) {
  text_.reserve(96);
  text_.append(prefix);
  text_ += '[';
  text_.append(event);
  text_ += ']';
}

DiagLine::DiagLine(std::string_view prefix) { text_.append(prefix); }

DiagLine& DiagLine::ms(std::string_view key, double milliseconds) {
  return fixed(key, milliseconds, 3);
}

DiagLine& DiagLine::fixed(std::string_view key, double value, int decimals) {
  fmt::format_to(std::back_inserter(text_), " {}={:.{}f}", key, value, decimals);
  return *this;
}

void DiagLine::to_stderr() const { write_line(stderr, text_); }
void DiagLine::to_stdout() const { write_line(stdout, text_); }

void DiagLine::to_file_or_stdout(std::string_view file_variable) const {
  if (auto path = env_get(file_variable); path && !path->empty()) {
    std::lock_guard lock(append_mutex());
    if (append_line_to_file(*path, text_)) return;
  }
  to_stdout();
}

}  // namespace kestrix::base
