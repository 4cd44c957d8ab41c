/*
 * Turns a job's failure into text and tells whether it has a given cause. A JobError holds one of
 * several kinds of failure, so each `is` first asks for its own kind and then compares the value,
 * and `describe` picks the wording by the kind held.
 */
#include "quillmark/job/job_error.hpp"

#include <ostream>

namespace quillmark {

std::string_view message_text(JobMessage message) noexcept {
  switch (message) {
    case JobMessage::ZeroPage: return "zero page";
    case JobMessage::LibraryChanged: return "library changed";
    case JobMessage::NoPasswordLine: return "no password line";
    case JobMessage::SourceTooLarge: return "source too large";
    case JobMessage::InvalidPoint: return "invalid point";
    case JobMessage::InvalidPageSize: return "invalid page size";
    case JobMessage::UnsupportedMediaOrigin: return "unsupported media origin";
    case JobMessage::PixelLimit: return "pixel limit";
    case JobMessage::InvalidGeometry: return "invalid geometry";
    case JobMessage::HeaderTooLarge: return "header too large";
  }
  // Reached only by a value that is none of the cases above. With no default in the switch,
  // compilers can warn when a new message lacks its text.
  return "unknown";
}

// An error of another kind gives false, since `get` then yields a null pointer.
bool JobError::is(JobMessage m) const noexcept {
  const auto* own = get<JobMessage>();
  return own != nullptr && *own == m;
}
// Compares the kind alone, whatever else the failure carries.
bool JobError::is(PdfiumFailure::Kind k) const noexcept {
  const auto* failure = get<PdfiumFailure>();
  return failure != nullptr && failure->kind == k;
}
bool JobError::is(IntConversion c) const noexcept {
  const auto* conversion = get<IntConversion>();
  return conversion != nullptr && *conversion == c;
}

std::string describe(const JobError& error) {
  struct Visitor {
    std::string operator()(JobMessage m) const { return std::string(message_text(m)); }
    std::string operator()(const IoError& e) const { return "io: " + quillmark::describe(e); }
    std::string operator()(const PdfiumFailure& f) const { return quillmark::describe(f); }
    std::string operator()(IntConversion c) const { return std::string(conversion_text(c)); }
    std::string operator()(const ConfinementFailure& f) const { return quillmark::describe(f); }
  };
  // std::visit needs a call that fits each kind the value can hold.
  return std::visit(Visitor{}, error.value);
}

void PrintTo(const JobError& error, std::ostream* os) { *os << describe(error); }

}  // namespace quillmark
