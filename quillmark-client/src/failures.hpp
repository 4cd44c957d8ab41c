// Every Failure the client hands out is built here: from a worker's ending
// (its signal and the usual cause, its exit status, the crash report it
// names), from a refusal a worker states, from a document that does not
// open, from an answer that breaks the contract. One place for the words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <variant>

#include "child_loop.hpp"
#include "facts_line.hpp"
#include "quillmark/client/client.hpp"
#include "quillmark/contract/pdf_worker_contract.hpp"
#include "worker_options.hpp"

namespace quillmark::client {

// "SIGSEGV" for 11 and so on; "signal N" for a number without a name here.
[[nodiscard]] std::string signal_name(int signal);

// Where a worker whose HOME is `home` leaves its crash reports; empty for a
// HOME that is not an absolute path (the worker then leaves none).
[[nodiscard]] std::string crash_folder_for_home(std::string_view home);

// The crash report named by the signal crash line a worker writes last on
// its standard error ("quillmark-page-worker: killed by SIGSEGV; crash report
// crash-<...>.json"), when that line names the signal that ended it and the
// report is a regular file in `crash_folder`. Its path, or nothing.
[[nodiscard]] std::optional<std::string> named_crash_report(std::string_view worker_stderr,
                                                            const std::string& crash_folder,
                                                            std::string_view signal);

struct EndingContext {
  std::uint64_t time_limit_ms = 0;
  std::string crash_folder;
};

// The failure for a worker's ending that is neither a checked answer nor the
// job's own failure (status 1): not started, cancelled, timed out, too much
// output, a signal, status 101 or 2 or one the contract does not have.
[[nodiscard]] Failure failure_for_ending(const ChildOutcome& outcome, const EndingContext& context);

// "past the end of the document (3 pages)"; without a count when none is known.
[[nodiscard]] std::string past_the_end_message(std::optional<std::uint32_t> page_count);

// `page` (0: the call as a whole) was cancelled before its worker answered.
[[nodiscard]] Failure cancelled_failure(std::uint32_t page = 0);

// The document does not open, for the reason the pdf-worker gives; a
// password that does not open it is "wrong" when one was given.
[[nodiscard]] Failure open_failure(contract::OpenError error, bool password_given);

// A page a worker refuses, as the pdf-worker's facts or an engine's frame
// say; `page_count` words a page past the end when it is known.
[[nodiscard]] Failure refusal_failure(const PageRefusal& refusal, std::uint32_t page,
                                      std::optional<std::uint32_t> page_count);

// Status 0, but the output broke the contract for the reason `why`.
[[nodiscard]] Failure bad_answer(std::string_view why, const ChildOutcome& outcome);

// A page worker's job that ended with status 1: it says nothing by itself,
// and the pdf-worker is to be asked why.
struct AskWhy {};
using PageEnding = std::variant<PageResult, AskWhy>;

// How a page worker's job for `page` of the document `source_hash` ended:
// its checked answer, its failure, or AskWhy. A PNG read apart (the
// outcome's body) is moved into the page.
[[nodiscard]] PageEnding page_ending(ChildOutcome& outcome, const std::string& source_hash, std::uint32_t page,
                                     const EndingContext& context);

// What the pdf-worker's answer about a failed page says: the page's failure
// (without the worker's standard error, which the caller adds), and what it
// learned of the document.
struct Cause {
  Failure failure;
  bool document_does_not_open = false;      // `failure` then holds for every page
  std::optional<std::uint32_t> page_count;  // when the document opened
};
[[nodiscard]] Cause cause_from_facts(const ChildOutcome& facts_outcome, std::string_view source_hash,
                                     std::uint32_t page, const EndingContext& context, const WorkerOptions& options);

// The page count from the pdf-worker's answer without pages, or why there is none.
[[nodiscard]] std::expected<std::uint32_t, Cause> count_from_facts(const ChildOutcome& outcome,
                                                                   std::string_view source_hash,
                                                                   const EndingContext& context, bool password_given);

// "13,200,000".
[[nodiscard]] std::string with_thousands(std::uint64_t value);

}  // namespace quillmark::client
