/*
 * Turns the way a worker process ended into the page or the Failure that a caller receives.
 * page_ending sorts a page job: a clean status 0 goes to the answer checks, a clean status 1
 * becomes AskWhy, and other endings go to failure_for_ending. The outcome of the question that
 * follows AskWhy goes to cause_from_facts, which words the reason through open_failure or
 * refusal_failure. Nothing is kept between calls, and an outcome is only read, except that
 * page_ending may move its body out.
 */
#include "failures.hpp"

#include <sys/stat.h>

#include <csignal>

#include "answer_check.hpp"
#include "quillmark/contract/diagnostics_contract.hpp"
#include "quillmark/contract/page_worker_contract.hpp"
#include "quillmark/contract/signal_crash_line.hpp"

namespace quillmark::client {
namespace {

// Rounds up to the next tenth, so a short limit does not read as zero: 1 ms gives "0.1 s", 1501 ms
// gives "1.6 s", and 2000 ms gives "2 s" without a decimal.
std::string seconds_text(std::uint64_t ms) {
  const std::uint64_t tenths = (ms + 99) / 100;
  return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") + " s";
}

// The standard error is copied, so the failure does not depend on the outcome living on. The page
// is not set here; page_ending fills it in afterwards.
Failure failure(Status status, std::string message, const ChildOutcome& outcome) {
  return Failure{.status = status, .message = std::move(message), .worker_stderr = outcome.err};
}

// The contract's list, after None.
static_assert(contract::kRefusalTexts.size() + 1 == kRefusalCount);
// Contract value 0 becomes client value 1, which leaves 0 for None. The assertion compares only
// the lengths of the two lists, so their order has to be kept the same by hand.
Refusal client_refusal(contract::Refusal refusal) { return static_cast<Refusal>(static_cast<int>(refusal) + 1); }

// Exited on its own, with nothing the loop cut short.
bool ended_cleanly(const ChildOutcome& outcome) {
  // A true result means exit_code may be dereferenced. It does not judge the status itself: a
  // worker that exits with 101 has ended cleanly too.
  return !outcome.cancelled && !outcome.timed_out && !outcome.too_much_output && outcome.start_error.empty() &&
         outcome.exit_code.has_value();
}

// The worker's own line before it aborts for want of memory.
constexpr std::string_view kAllocationFailed = ": memory allocation failed\n";

}  // namespace

// Named through the macros because some numbers differ between Linux and macOS. Two callers depend
// on the spelling: named_crash_report compares it with the worker's own line, and
// failure_for_signal recognises a nameless signal by the "signal " prefix.
std::string signal_name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGSYS: return "SIGSYS";
    case SIGKILL: return "SIGKILL";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
    default: return "signal " + std::to_string(signal);
  }
}

std::string crash_folder_for_home(std::string_view home) {
  // An empty HOME is turned away here as well.
  if (!home.starts_with('/')) return {};
  std::string folder(home);
  // "/home/a" and "/home/a/" lead to the same folder, and a HOME of "/" does not get a doubled
  // slash.
  if (!folder.ends_with('/')) folder += '/';
  return folder + std::string(contract::kDiagnosticsFolder) + "/" + std::string(contract::kCrashesFolder);
}

std::optional<std::string> named_crash_report(std::string_view worker_stderr, const std::string& crash_folder,
                                              std::string_view signal) {
  // Without this, an empty folder would turn the report's name into a path at the root of the file
  // system.
  if (crash_folder.empty()) return std::nullopt;
  const auto line = contract::find_signal_crash_line(worker_stderr);
  // A line that names another signal than the one that ended the worker does not describe this
  // ending, so its report is not used.
  if (!line.has_value() || line->report.empty() || line->signal != signal) return std::nullopt;
  const std::string path = crash_folder + "/" + std::string(line->report);
  struct stat info {};
  // lstat does not follow a symbolic link, so a link under the report's name fails the regular
  // file test, just as a missing file fails the call.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return path;
}

std::string past_the_end_message(std::optional<std::uint32_t> page_count) {
  std::string message = "past the end of the document";
  if (page_count.has_value()) {
    message += " (" + std::to_string(*page_count) + (*page_count == 1 ? " page)" : " pages)");
  }
  return message;
}

Failure cancelled_failure(std::uint32_t page) {
  return Failure{.status = Status::Cancelled, .page = page, .message = "cancelled"};
}

Failure open_failure(contract::OpenError error, bool password_given) {
  switch (error) {
    case contract::OpenError::Password:
      return Failure{.status = Status::PasswordRequired,
                     .message = password_given ? "the password is wrong" : "needs a password"};
    case contract::OpenError::Format: return Failure{.status = Status::NotAPdf, .message = "not a PDF"};
    case contract::OpenError::File:
      return Failure{.status = Status::Damaged, .message = "damaged: PDFium cannot read it"};
    case contract::OpenError::Security:
      return Failure{.status = Status::Damaged,
                     .message = "damaged: its encryption is of a kind PDFium does not support"};
    // Unknown shares the return below the switch, as does a value outside the enum. With no
    // default label, a compiler can warn when a new OpenError is not handled.
    case contract::OpenError::Unknown: break;
  }
  return Failure{.status = Status::Damaged, .message = "damaged: PDFium cannot open it"};
}

Failure refusal_failure(const PageRefusal& refusal, std::uint32_t page, std::optional<std::uint32_t> page_count) {
  // RenderFailed is the starting status; the branches below replace it where the refusal says
  // something more exact.
  Failure f{.status = Status::RenderFailed, .page = page};
  // Set ahead of the branches, so the kind is recorded even when the page also counts as out of
  // range.
  if (refusal.refusal.has_value()) f.refusal_kind = client_refusal(*refusal.refusal);
  // Tested first, so a page past the end is reported as that even if a refusal came with it.
  if (refusal.out_of_range) {
    f.status = Status::PageOutOfRange;
    f.message = past_the_end_message(page_count);
  } else if (refusal.refusal == contract::Refusal::PixelLimit) {
    f.status = Status::PixelLimit;
    f.pixel_width = refusal.pixel_width;
    f.pixel_height = refusal.pixel_height;
    // One side is widened before multiplying, since the product can outgrow 32 bits: 100000 by
    // 100000 reads "10,000,000,000 pixels".
    f.message = "over the pixel limit (" +
                with_thousands(std::uint64_t{refusal.pixel_width} * refusal.pixel_height) + " pixels)";
  } else if (refusal.refusal == contract::Refusal::RenderFailed ||
             refusal.refusal == contract::Refusal::InvalidGeometry) {
    // These two keep the RenderFailed status; the contract's text only goes into the message, and
    // f.refusal is left alone.
    f.message = "the worker could not render the page (" + std::string(contract::refusal_text(*refusal.refusal)) + ")";
  } else if (refusal.refusal.has_value()) {
    // Every other refusal becomes UnsupportedPage, with the contract's text both on its own in
    // f.refusal and inside the message.
    f.status = Status::UnsupportedPage;
    f.refusal = std::string(contract::refusal_text(*refusal.refusal));
    f.message = "the worker refuses the page: " + f.refusal;
  } else {
    f.message = "the worker could not render the page, for a reason no check names";
  }
  return f;
}

Failure bad_answer(std::string_view why, const ChildOutcome& outcome) {
  return failure(Status::BadAnswer, "status 0 but unusable output: " + std::string(why), outcome);
}

PageEnding page_ending(ChildOutcome& outcome, const std::string& source_hash, std::uint32_t page,
                       const EndingContext& context) {
  if (ended_cleanly(outcome) && *outcome.exit_code == contract::kSuccess) {
    // The PNG was read apart from its head (`out`) when it came in pieces.
    const bool apart = !outcome.body.empty();
    // Both checks get the hash and page that were asked for, so the answer is held against this
    // job's question.
    const auto answer = apart ? check_page_answer_parts(outcome.out, outcome.body, source_hash, page)
                              : check_page_answer(outcome.out, source_hash, page);
    if (!answer.has_value()) {
      // The reason from the checks becomes part of the message; bad_answer does not know the page,
      // so it is added after.
      Failure f = bad_answer(answer.error(), outcome);
      f.page = page;
      return PageResult(std::unexpect, std::move(f));
    }
    // The header, and a PNG that came in one piece, are copied into strings the page owns. A PNG
    // read apart is moved instead, which spares a copy of the largest part but means the caller
    // must not use outcome.body afterwards.
    return PageResult(RenderedPage{.page = page,
                                   .header = std::string(answer->header),
                                   .source_hash = source_hash,
                                   .geometry = answer->geometry,
                                   .png = apart ? std::move(outcome.body) : std::string(answer->png)});
  }
  // Only a clean status 1 is worth a question. A job that was cancelled or timed out falls through
  // to failure_for_ending, whatever exit code it has.
  if (ended_cleanly(outcome) && *outcome.exit_code == contract::kJobFailed) return AskWhy{};
  Failure f = failure_for_ending(outcome, context);
  f.page = page;
  return PageResult(std::unexpect, std::move(f));
}

Cause cause_from_facts(const ChildOutcome& facts_outcome, std::string_view source_hash, std::uint32_t page,
                       const EndingContext& context, const WorkerOptions& options) {
  // Text for messages, not the status: that one is written contract::kJobFailed in this file.
  constexpr std::string_view kJobFailed = "worker exited with status 1 (the job failed)";
  Failure f{.status = Status::RenderFailed, .page = page};
  // Comes before the general test below, which would otherwise report a cancelled question as
  // RenderFailed.
  if (facts_outcome.cancelled) return Cause{.failure = cancelled_failure(page)};
  // Only the message is borrowed from the second worker's ending. The status stays RenderFailed,
  // so a question that times out does not make the page itself TimedOut.
  if (!ended_cleanly(facts_outcome) || facts_outcome.exit_code != contract::kSuccess) {
    f.message = std::string(kJobFailed) + "; the pdf-worker gave no cause: " +
                failure_for_ending(facts_outcome, context).message;
    return Cause{.failure = std::move(f)};
  }
  // The range starts and ends at the same page, so the facts expected back are for that page
  // alone.
  const auto facts = read_facts_line(facts_outcome.out, source_hash, AskedPages{page, page}, options.scale);
  if (!facts.has_value()) {
    f.message = std::string(kJobFailed) + "; the pdf-worker's answer is unusable: " + facts.error();
    return Cause{.failure = std::move(f)};
  }
  if (facts->open_error.has_value()) {
    Failure opened = open_failure(*facts->open_error, options.password_given());
    opened.page = page;
    // The flag tells the caller that asking about other pages of this document is pointless.
    // page_count stays empty.
    return Cause{.failure = std::move(opened), .document_does_not_open = true};
  }
  // Relies on read_facts_line giving at least one page when a page was asked for and the document
  // opened; front() on an empty list would be undefined.
  const PageFact& fact = facts->pages.front();
  // The pdf-worker finds nothing wrong with the page, so the status stays RenderFailed and the
  // message says that the geometry is not to blame.
  if (fact.geometry.has_value()) {
    f.message = std::string(kJobFailed) + ", though the page's geometry is sound";
  } else {
    // Replaces the whole failure, including the status and page set at the top.
    f = refusal_failure(fact.refusal, page, facts->page_count);
  }
  // The count is passed on with the failure, since the document did open.
  return Cause{.failure = std::move(f), .page_count = facts->page_count};
}

std::expected<std::uint32_t, Cause> count_from_facts(const ChildOutcome& outcome, std::string_view source_hash,
                                                     const EndingContext& context, bool password_given) {
  if (!ended_cleanly(outcome) || outcome.exit_code != contract::kSuccess) {
    Failure f = failure_for_ending(outcome, context);
    // failure_for_ending speaks of "worker" for status 1; here the message names the pdf-worker,
    // and the status is left as it was.
    if (outcome.exit_code == contract::kJobFailed) f.message = "the pdf-worker exited with status 1 (the job failed)";
    return std::unexpected(Cause{.failure = std::move(f)});
  }
  // No pages are asked for, so only an open error or a page count is read from the answer.
  const auto facts = read_facts_line(outcome.out, source_hash, std::nullopt);
  if (!facts.has_value()) return std::unexpected(Cause{.failure = bad_answer(facts.error(), outcome)});
  if (facts->open_error.has_value()) {
    return std::unexpected(Cause{.failure = open_failure(*facts->open_error, password_given), .document_does_not_open = true});
  }
  // Reached only without an open error, and relies on read_facts_line having set page_count in
  // that case.
  return *facts->page_count;
}

std::string with_thousands(std::uint64_t value) {
  std::string digits = std::to_string(value);
  // Works from the right, so a comma already placed does not shift the positions still to come:
  // "13200000" becomes "13200,000" at 8, "13,200,000" at 5, and the loop stops at 2. Three digits
  // or fewer stay as they are.
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

namespace {

// A worker ended by `signal`: the usual cause of each, and the crash report
// it named for the signals that crash it.
Failure failure_for_signal(int signal, const ChildOutcome& outcome, const EndingContext& context) {
  const std::string name = signal_name(signal);
  std::string text = "worker killed by " + name;
  // A nameless signal already shows its number, so it is not repeated: "worker killed by SIGSEGV
  // (signal 11)", but "worker killed by signal 64".
  if (!name.starts_with("signal ")) text += " (signal " + std::to_string(signal) + ")";
  Status status = Status::Crashed;
  std::string cause;
  switch (signal) {
    case SIGSEGV:
    case SIGBUS:
    case SIGFPE: cause = "a crash in PDFium"; break;
    case SIGILL:
    case SIGTRAP: cause = "a crash in PDFium, which also stops this way when out of memory"; break;
    case SIGABRT:
      // Abort alone does not tell its cause; the line the worker writes beforehand does. It is
      // looked for anywhere in the standard error, as other output may follow it.
      if (outcome.err.find(kAllocationFailed) != std::string::npos) {
        status = Status::OutOfMemory;
        cause = "out of memory";
      } else {
        cause = "out of memory or a failed check";
      }
      break;
    case SIGSYS: cause = "a confinement violation: a system call the worker may not make"; break;
    case SIGXCPU:
      // The kernel's CPU limit gets the same status as the loop's own time limit, so callers
      // handle both as TimedOut.
      status = Status::TimedOut;
      cause = "it used up the CPU time limit (" + seconds_text(context.time_limit_ms) + ")";
      break;
    case SIGXFSZ: cause = "it wrote past the file size limit"; break;
    case SIGKILL: cause = "killed from outside, for instance by the system when memory ran out"; break;
    default: break;
  }
  // A signal without a usual cause, such as SIGTERM, leaves the text without a colon and
  // explanation.
  Failure f = failure(status, cause.empty() ? text : text + ": " + cause, outcome);
  f.signal = signal;
  // No report is looked up for OutOfMemory or TimedOut. An empty crash_report means that none was
  // found.
  if (status == Status::Crashed) {
    f.crash_report = named_crash_report(outcome.err, context.crash_folder, name).value_or("");
  }
  return f;
}

}  // namespace

// The order matters: what the loop itself did is tested before the signal. A worker killed for
// running too long ends by SIGKILL, and failure_for_signal would describe that as killed from
// outside.
Failure failure_for_ending(const ChildOutcome& outcome, const EndingContext& context) {
  if (outcome.cancelled) return failure(Status::Cancelled, "cancelled", outcome);
  if (!outcome.start_error.empty()) return failure(Status::CannotStartWorker, outcome.start_error, outcome);
  if (outcome.timed_out) {
    return failure(Status::TimedOut,
                   "the worker ran past the time limit (" + seconds_text(context.time_limit_ms) +
                       ") and was killed (SIGKILL)",
                   outcome);
  }
  if (outcome.too_much_output) {
    return failure(Status::BadAnswer, "the worker's output went past the longest possible answer", outcome);
  }
  if (outcome.signal.has_value()) return failure_for_signal(*outcome.signal, outcome, context);
  // An outcome with neither a signal nor an exit code becomes -1, which matches no status below
  // and ends in the last return.
  const int code = outcome.exit_code.value_or(-1);
  if (code == contract::kInternalFailure) {
    Failure f = failure(Status::InternalFailure,
                        "worker exited with status 101 (internal failure of the worker; its crash report is in " +
                            (context.crash_folder.empty() ? std::string("~/.quillmark/diagnostics/crashes")
                                                          : context.crash_folder) +
                            ")",
                        outcome);
    f.crash_folder = context.crash_folder;  // the worker names no report of its own for status 101
    return f;
  }
  if (code == contract::kUsage) {
    return failure(Status::CannotStartWorker,
                   "worker exited with status 2 (it refused its command line: not the worker this library expects)",
                   outcome);
  }
  if (code == contract::kJobFailed) return failure(Status::RenderFailed, "worker exited with status 1 (the job failed)", outcome);
  // The system's loader ends a program it cannot load this way, before any
  // of the worker runs.
  if (code == 126 || code == 127) {
    return failure(Status::CannotStartWorker,
                   "worker exited with status " + std::to_string(code) +
                       " (the system could not load it: a missing library, or too little memory to map it)",
                   outcome);
  }
  return failure(Status::BadAnswer, "worker exited with status " + std::to_string(code) + ", which no worker gives",
                 outcome);
}

}  // namespace quillmark::client
