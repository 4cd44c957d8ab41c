// render_pages through engine workers: each takes a share of the range, its
// frames are checked and handed over as they come, and a worker that dies
// or hangs on a page costs that page alone (a new worker takes the pages
// after it), unless two die in a row before any frame: the document then
// fails the rest of its share with that cause.
#include <algorithm>
#include <cstdint>
#include <map>

#include "engine_frames.hpp"
#include "quillmark/contract/engine_worker_contract.hpp"
#include "renderer_state.hpp"

namespace quillmark::client {
namespace {

// What the loop's thread learns of one engine worker's output.
struct EngineStream {
  std::uint64_t next = 0;  // the page the next frame must be for
  std::uint64_t last = 0;
  std::uint64_t frames = 0;  // frames that counted
  std::optional<EngineFrame> closing;
  std::string broken;  // why the output broke the contract
};

// One worker's share of the range, as the calling thread keeps it.
struct Share {
  std::uint64_t next = 0;  // first page not yet handed over
  std::uint64_t last = 0;
  unsigned deaths_before_a_frame = 0;  // in a row
  std::shared_ptr<EngineStream> stream;  // the running worker's
  // Pages past the end, held until the closing line gives the count.
  std::vector<Failure> past_the_end;
  bool done = false;
};

Failure failure_from_frame(const EngineFrame& frame, std::uint32_t page, DocumentState& document) {
  std::optional<std::uint32_t> page_count;
  if (frame.refusal.out_of_range) {
    std::lock_guard lock(document.mutex);
    page_count = document.page_count;
  }
  return refusal_failure(frame.refusal, page, page_count);
}

}  // namespace

std::expected<void, Failure> render_pages_through_engines(RendererState& renderer,
                                                          const std::shared_ptr<DocumentState>& shared_document,
                                                          std::uint32_t first, std::uint32_t last,
                                                          const CallStop& stop,
                                                          const std::function<void(const PageResult&)>& on_page) {
  DocumentState& document = *shared_document;
  auto mailbox = std::make_shared<Mailbox>();
  const std::uint64_t count = std::uint64_t{last} - first + 1;
  const std::uint64_t workers = renderer.config.workers();
  // A share per worker, none longer than an engine worker takes; the shares
  // beyond the workers wait for one to end.
  const std::uint64_t shares = std::max(std::min(workers, count),
                                        (count + contract::kLongestPageRange - 1) / contract::kLongestPageRange);
  std::vector<Share> share(shares);
  for (std::uint64_t i = 0, at = first; i < shares; ++i) {
    const std::uint64_t size = count / shares + (i < count % shares ? 1 : 0);
    share[i].next = at;
    share[i].last = at + size - 1;
    at += size;
  }

  std::size_t running = 0;  // engine workers not yet ended: the call waits for them
  // Starts the share's worker, unless a cancel came since the call began.
  const auto start_worker = [&](std::size_t index) -> bool {
    Share& s = share[index];
    auto stream = std::make_shared<EngineStream>(EngineStream{.next = s.next, .last = s.last});
    s.stream = stream;
    const std::string range = std::to_string(s.next) + "-" + std::to_string(s.last);
    ChildJob job = renderer.job_for(
        document, {renderer.config.engine_worker(), renderer.config.pdfium(), renderer.config.pdfium_digest(), range},
        contract::kLongestAnswer + contract::kLongestClosingLine + 2);
    job.size_hint = page_answer_size;
    // The time limit holds per page (the loop restarts it at each frame); the
    // CPU limit counts the whole process, so it grows with the share.
    if (job.limits.cpu_seconds.has_value()) *job.limits.cpu_seconds *= std::uint64_t{s.last} - s.next + 1;
    const std::string source_hash = document.source_hash;
    // The worker may outlive the call by its closing line; what it reads stays alive.
    job.read_frames = [stream, mailbox, index, source_hash,
                       doc = shared_document](std::string_view bytes) -> std::optional<std::size_t> {
      std::size_t taken = 0;
      for (;;) {
        const std::string_view rest = bytes.substr(taken);
        if (stream->closing.has_value()) {
          if (rest.empty()) return taken;
          stream->broken = "bytes after the closing line";
          return std::nullopt;
        }
        if (rest.empty()) return taken;
        // Past the last page every page frame is refused below.
        const auto expected = static_cast<std::uint32_t>(std::min<std::uint64_t>(stream->next, UINT32_MAX));
        const auto frame = read_engine_frame(rest, source_hash, expected);
        if (!frame.has_value()) {
          stream->broken = "the frame for page " + std::to_string(stream->next) + ": " + frame.error();
          return std::nullopt;
        }
        if (frame->kind == EngineFrame::Kind::Incomplete) return taken;
        taken += frame->length;
        if (frame->kind == EngineFrame::Kind::Closing) {
          stream->closing = *frame;
          continue;
        }
        if (stream->next > stream->last) {
          stream->broken = "a frame past the end of its range";
          return std::nullopt;
        }
        const auto page = static_cast<std::uint32_t>(stream->next++);
        ++stream->frames;
        Note note{.tag = index};
        if (frame->kind == EngineFrame::Kind::PageAnswer) {
          note.page = PageResult(RenderedPage{.page = page,
                                              .header = std::string(frame->answer.header),
                                              .source_hash = source_hash,
                                              .geometry = frame->answer.geometry,
                                              .png = std::string(frame->answer.png)});
        } else {
          note.page = PageResult(std::unexpect, failure_from_frame(*frame, page, *doc));
        }
        mailbox->post(std::move(note));
      }
    };
    if (!renderer.submit_unless_stopped(std::move(job), mailbox, index, stop)) return false;
    ++running;
    return true;
  };

  std::uint64_t outstanding = count;
  bool cancelled = false;
  const auto deliver = [&](const PageResult& result) {
    if (!result.has_value() && result.error().status == Status::Cancelled) cancelled = true;
    on_page(result);
    --outstanding;
  };
  // Every page of a share from its next on fails with `f`.
  const auto fail_rest = [&](Share& s, const Failure& f) {
    for (std::uint64_t page = s.next; page <= s.last; ++page) {
      Failure each = f;
      each.page = static_cast<std::uint32_t>(page);
      deliver(PageResult(std::unexpect, std::move(each)));
    }
    s.next = s.last + 1;
    s.done = true;
  };
  const Failure cancel_failure = cancelled_failure();
  // A share whose engine failed before any frame, with what the engine wrote
  // on its standard error, while the pdf-worker is asked why.
  struct Unexplained {
    std::uint32_t page = 0;
    std::size_t share = 0;
    std::string worker_stderr;
  };
  std::optional<Unexplained> asking;
  // Shares that failed so while a cause was being asked: should the
  // document not open, that one answer serves them all.
  std::vector<Unexplained> waiting_for_cause;
  const auto explain_share = [&](Unexplained unexplained) {
    if (auto known = RendererState::known_open_failure(document, 0, unexplained.worker_stderr); known.has_value()) {
      fail_rest(share[unexplained.share], *known);
    } else if (asking.has_value()) {
      waiting_for_cause.push_back(std::move(unexplained));
    } else {
      renderer.ask_cause(document, unexplained.page, mailbox, stop);
      asking = std::move(unexplained);
    }
  };

  std::size_t started = 0;  // shares whose first worker has been started, or that needed none
  const auto start_waiting_shares = [&] {
    while (started < share.size() && running < workers) {
      const std::size_t index = started++;
      std::optional<std::uint32_t> page_count;
      {
        std::lock_guard lock(document.mutex);
        page_count = document.page_count;
      }
      if (page_count.has_value() && share[index].next > *page_count) {
        fail_rest(share[index], Failure{.status = Status::PageOutOfRange, .message = past_the_end_message(page_count)});
      } else if (!start_worker(index)) {
        fail_rest(share[index], cancel_failure);
      }
    }
  };

  for (;;) {
    start_waiting_shares();
    if (outstanding == 0 && running == 0 && !asking.has_value()) break;
    Note note = mailbox->take();
    if ((note.tag & kFactsTag) != 0) {
      const Unexplained asked = std::move(*asking);
      asking.reset();
      fail_rest(share[asked.share], renderer.cause_from_facts(document, asked.page, asked.worker_stderr, note.ended));
      auto waiting = std::move(waiting_for_cause);
      waiting_for_cause.clear();
      for (Unexplained& held : waiting) explain_share(std::move(held));
      continue;
    }
    Share& s = share[note.tag];
    if (note.page.has_value()) {
      s.next = std::uint64_t{note.page->has_value() ? note.page->value().page : note.page->error().page} + 1;
      s.deaths_before_a_frame = 0;
      if (!note.page->has_value() && note.page->error().status == Status::PageOutOfRange) {
        s.past_the_end.push_back(note.page->error());
      } else {
        deliver(*note.page);
      }
      continue;
    }
    // The worker has ended: the pages it did not frame are judged by how.
    --running;
    const ChildOutcome& ended = note.ended;
    const EngineStream& stream = *s.stream;
    std::optional<std::uint32_t> page_count;
    if (stream.closing.has_value() && stream.broken.empty()) {
      page_count = stream.closing->page_count;
      std::lock_guard lock(document.mutex);
      document.page_count = page_count;
    }
    for (Failure& f : s.past_the_end) {
      if (page_count.has_value()) f.message = past_the_end_message(page_count);
      deliver(PageResult(std::unexpect, std::move(f)));
    }
    s.past_the_end.clear();
    if (s.next > s.last && stream.closing.has_value() && stream.closing->frames == stream.frames &&
        stream.broken.empty()) {
      s.done = true;
      continue;
    }
    if (s.next > s.last) {
      s.done = true;  // every page counted; what followed changes none
      continue;
    }
    const auto page = static_cast<std::uint32_t>(s.next);
    const bool framed = stream.frames > 0;
    if (ended.cancelled || stop.stopped()) {
      fail_rest(s, cancel_failure);
      continue;
    }
    if (!ended.start_error.empty() || ended.exit_code == contract::kUsage) {
      fail_rest(s, failure_for_ending(ended, renderer.ending_context()));
      continue;
    }
    if (!framed && ended.exit_code == contract::kJobFailed && !ended.timed_out && !ended.bad_frame) {
      // The job failed before any frame: the document, not a page. The
      // pdf-worker says why, once per document.
      explain_share(Unexplained{.page = page, .share = static_cast<std::size_t>(note.tag), .worker_stderr = ended.err});
      continue;
    }
    Failure f;
    if (ended.bad_frame) {
      f = Failure{.status = Status::BadAnswer, .message = "unusable output: " + stream.broken, .worker_stderr = ended.err};
    } else if (ended.exit_code == contract::kSuccess && !ended.timed_out && !ended.too_much_output) {
      f = Failure{.status = Status::BadAnswer,
                  .message = stream.closing.has_value() ? "the closing line's count is not the frames written"
                                                        : "the worker ended without its closing line",
                  .worker_stderr = ended.err};
    } else {
      f = failure_for_ending(ended, renderer.ending_context());
    }
    f.page = page;
    s.deaths_before_a_frame = framed ? 0 : s.deaths_before_a_frame + 1;
    if (s.deaths_before_a_frame >= 2) {
      // Two in a row before any frame: the document kills every worker, and
      // page by page would only repeat it.
      fail_rest(s, f);
      continue;
    }
    deliver(PageResult(std::unexpect, f));
    s.next = std::uint64_t{page} + 1;
    if (s.next > s.last) {
      s.done = true;
    } else if (!start_worker(static_cast<std::size_t>(note.tag))) {
      fail_rest(s, cancel_failure);  // the callback, or another thread, cancelled
    }
  }
  if (cancelled || stop.flag()->load()) return std::unexpected(cancelled_failure());
  return {};
}

}  // namespace quillmark::client
