// Stop: the ordinary failure stop.
//
// Code that finds itself in a state it cannot continue from (an index out of
// range, an unwrap of a failed result, an invalid strict switch) throws Stop.
// No guard below the Python boundary catches it; the boundary turns it into
// the module's panic exception, so the host process never aborts.
#pragma once

#include <string>
#include <string_view>

namespace kestrix::base {

class Stop {
 public:
  explicit Stop(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

[[noreturn]] void stop(std::string message);

}  // namespace kestrix::base
