// render_pages through engine workers: each takes a share of the range
// (every Nth page of it, N the number of shares, so that the pages come
// nearly in page order), its frames are checked and handed over as they
// come, and a worker that dies or hangs on a page costs that page alone (a
// new worker takes the pages after it), unless two die in a row before any
// frame: the document then fails the rest of its share with that cause.
#include <algorithm>
#include <cstdint>

#include "engine_frames.hpp"
#include "quillmark/contract/engine_worker_contract.hpp"
#include "renderer_state.hpp"

namespace quillmark::client {
namespace {

// What the loop's thread learns of one engine worker's output.
struct EngineStream {
  std::uint64_t next = 0;  // the page the next frame must be for
  std::uint64_t last = 0;
  std::uint32_t every = 1;
  std::uint64_t frames = 0;  // frames that counted
  std::optional<EngineFrame> closing;
  std::string broken;  // why the output broke the contract
  std::optional<StoredPngCheck> png_check;  // of the PNG coming apart, as it comes
};

// One worker's share of the range, as the calling thread keeps it.
struct Share {
  std::uint64_t next = 0;  // first page not yet handed over
  std::uint64_t last = 0;
  std::uint32_t every = 1;  // the share takes every `every`th page from next to last
  unsigned deaths_before_a_frame = 0;  // in a row
  std::shared_ptr<EngineStream> stream;  // the running worker's
  // Pages past the end, held until the closing line gives the count.
  std::vector<Failure> past_the_end;
};

// How far an engine may run ahead of the range's slowest, in turns of the
// shares: the pages done early wait for those before them, in a caller
// that takes them in order, and that memory is what a document's pages cost.
constexpr std::uint64_t kRoundsAhead = 2;

// Reads an engine's frames on the loop's thread and posts each that counts;
// what it keeps stays alive should the worker outlive the call.
std::function<std::optional<std::size_t>(std::string_view, std::string&)> frame_reader(std::shared_ptr<EngineStream> stream,
                                                                          std::shared_ptr<Mailbox> mailbox,
                                                                          std::size_t share, std::string source_hash,
                                                                          contract::PixelScale scale) {
  return [stream, mailbox, share, source_hash, scale](std::string_view bytes,
                                                      std::string& body) -> std::optional<std::size_t> {
    std::size_t taken = 0;
    for (;;) {
      const std::string_view rest = bytes.substr(taken);
      if (rest.empty()) return taken;
      if (stream->closing.has_value()) {
        stream->broken = "bytes after the closing line";
        return std::nullopt;
      }
      // Past the last page every page frame is refused below.
      const auto expected = static_cast<std::uint32_t>(std::min<std::uint64_t>(stream->next, UINT32_MAX));
      const auto frame = read_engine_frame(rest, source_hash, expected, scale, body,
                                           stream->png_check.has_value() ? &*stream->png_check : nullptr);
      stream->png_check.reset();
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
      FrameCounted counted{.share = share, .page = static_cast<std::uint32_t>(stream->next)};
      stream->next += stream->every;
      ++stream->frames;
      if (frame->kind == EngineFrame::Kind::PageAnswer) {
        counted.rendered = RenderedPage{.page = counted.page,
                                        .header = std::string(frame->answer.header),
                                        .source_hash = source_hash,
                                        .geometry = frame->answer.geometry,
                                        // A body read apart is the page's own: moved, not copied.
                                        .png = body.empty() ? std::string(frame->answer.png) : std::move(body)};
        body.clear();
      } else {
        counted.refusal = frame->refusal;
      }
      mailbox->post(std::move(counted));
    }
  };
}

// The shares of one range and the engines that run them.
class EngineRange {
 public:
  EngineRange(PageRun& run, std::shared_ptr<DocumentState> document, std::uint64_t first, std::uint64_t last,
              std::uint64_t longest_share, bool in_page_order)
      : run_(run),
        document_(std::move(document)),
        workers_(run.renderer().config.workers()),
        single_page_(first == last),
        pace_group_(in_page_order ? std::make_shared<const int>(0) : nullptr) {
    const std::uint64_t count = last - first + 1;
    // A share per worker, none longer than asked nor than an engine worker
    // takes; the shares beyond the workers wait for one to end. Share i
    // takes pages first + i, first + i + n, … of n shares: the engines
    // advance side by side, and what waits for the pages before it stays
    // small (in the client, or a caller that hands pages on in order).
    longest_share = std::min(longest_share, contract::kLongestPageRange);
    const std::uint64_t shares = std::max(std::min(workers_, count), (count + longest_share - 1) / longest_share);
    shares_.resize(shares);
    for (std::uint64_t i = 0; i < shares; ++i) {
      Share& s = shares_[i];
      s.next = first + i;
      s.last = s.next + (last - s.next) / shares * shares;
      s.every = static_cast<std::uint32_t>(shares);
    }
  }

  [[nodiscard]] bool running() const { return running_ > 0; }
  void start_waiting_shares();
  void frame_counted(FrameCounted frame);
  void ended(std::size_t index, const ChildOutcome& outcome);

 private:
  bool start(std::size_t index);
  void fail_rest(Share& s, const Failure& f);
  std::optional<std::uint32_t> known_page_count() const {
    std::lock_guard lock(document_->mutex);
    return document_->page_count;
  }
  void deliver_past_the_end(Share& s, const EngineStream& stream);
  Failure failure_of(const ChildOutcome& ended, const EngineStream& stream) const;

  PageRun& run_;
  std::shared_ptr<DocumentState> document_;
  std::uint64_t workers_;
  bool single_page_;  // the call's only page
  std::vector<Share> shares_;
  std::shared_ptr<const int> pace_group_;  // when the caller takes the pages in order
  std::size_t started_ = 0;  // shares whose first worker has been started, or that needed none
  std::size_t running_ = 0;  // engines not yet ended: the call waits for them
};

void EngineRange::start_waiting_shares() {
  while (started_ < shares_.size() && running_ < workers_) {
    Share& s = shares_[started_++];
    const auto page_count = known_page_count();
    if (page_count.has_value() && s.next > *page_count) {
      fail_rest(s, Failure{.status = Status::PageOutOfRange, .message = past_the_end_message(page_count)});
    } else if (!start(started_ - 1)) {
      fail_rest(s, cancelled_failure());
    }
  }
}

// Starts the share's engine, unless the call is stopped.
bool EngineRange::start(std::size_t index) {
  Share& s = shares_[index];
  s.stream = std::make_shared<EngineStream>(EngineStream{.next = s.next, .last = s.last, .every = s.every});
  // A share down to its last page takes it alone.
  ChildJob job = run_.renderer().engine_job(*document_, s.next, s.last, s.next == s.last ? 1 : s.every, run_.options());
  job.split = page_answer_split;
  job.body_buffer = run_.renderer().body_buffer();
  if (pace_group_ != nullptr) {
    job.pace = Pace{.group = pace_group_,
                    .position = [stream = s.stream] { return stream->next; },
                    .lead = kRoundsAhead * std::uint64_t{s.every}};
  }
  job.yields = true;
  job.single_page = single_page_;
  // The time limit holds per page (the loop restarts it at each frame); the
  // CPU limit counts the whole process, so it grows with the share.
  if (job.limits.cpu_seconds.has_value()) *job.limits.cpu_seconds *= (s.last - s.next) / s.every + 1;
  job.read_frames = frame_reader(s.stream, run_.mailbox(), index, document_->source_hash, run_.options().scale);
  // The PNG is checked piece by piece while the loop has it in the cache.
  job.body_came = [stream = s.stream](std::string_view piece, std::size_t length) {
    if (!stream->png_check.has_value()) stream->png_check.emplace(length);
    stream->png_check->add(piece);
  };
  if (!run_.submit(std::move(job), index)) return false;
  ++running_;
  return true;
}

// Every page of a share from its next on fails with `f`.
void EngineRange::fail_rest(Share& s, const Failure& f) {
  for (std::uint64_t page = s.next; page <= s.last; page += s.every) {
    Failure each = f;
    each.page = static_cast<std::uint32_t>(page);
    run_.fail(std::move(each));
  }
  s.next = s.last + s.every;
}

void EngineRange::frame_counted(FrameCounted frame) {
  Share& s = shares_[frame.share];
  s.next = std::uint64_t{frame.page} + s.every;
  s.deaths_before_a_frame = 0;
  if (frame.rendered.has_value()) {
    run_.deliver(std::move(*frame.rendered));
    return;
  }
  Failure f = refusal_failure(frame.refusal, frame.page, frame.refusal.out_of_range ? known_page_count() : std::nullopt);
  if (frame.refusal.out_of_range) {
    s.past_the_end.push_back(std::move(f));
  } else {
    run_.fail(std::move(f));
  }
}

// Pages past the end, worded with the count once the closing line gives it.
void EngineRange::deliver_past_the_end(Share& s, const EngineStream& stream) {
  std::optional<std::uint32_t> page_count;
  if (stream.closing.has_value() && stream.broken.empty()) {
    page_count = stream.closing->page_count;
    std::lock_guard lock(document_->mutex);
    document_->page_count = page_count;
  }
  for (Failure& f : s.past_the_end) {
    if (page_count.has_value()) f.message = past_the_end_message(page_count);
    run_.fail(std::move(f));
  }
  s.past_the_end.clear();
}

// Why an engine that ended left pages unframed.
Failure EngineRange::failure_of(const ChildOutcome& ended, const EngineStream& stream) const {
  if (ended.bad_frame) {
    return Failure{.status = Status::BadAnswer, .message = "unusable output: " + stream.broken, .worker_stderr = ended.err};
  }
  if (ended.exit_code == contract::kSuccess && !ended.timed_out && !ended.too_much_output) {
    return Failure{.status = Status::BadAnswer,
                   .message = stream.closing.has_value() ? "the closing line's count is not the frames written"
                                                         : "the worker ended without its closing line",
                   .worker_stderr = ended.err};
  }
  return failure_for_ending(ended, run_.renderer().ending_context());
}

// The engine has ended: the pages it did not frame are judged by how.
void EngineRange::ended(std::size_t index, const ChildOutcome& outcome) {
  --running_;
  Share& s = shares_[index];
  const EngineStream& stream = *s.stream;
  deliver_past_the_end(s, stream);
  if (s.next > s.last) return;  // every page counted; what followed changes none
  const auto page = static_cast<std::uint32_t>(s.next);
  const bool framed = stream.frames > 0;
  if (outcome.cancelled || run_.stop().stopped()) return fail_rest(s, cancelled_failure());
  if (outcome.yielded) {
    // Its worker went to another call: a new engine takes the rest, in turn.
    if (!start(index)) fail_rest(s, cancelled_failure());
    return;
  }
  if (!outcome.start_error.empty() || outcome.exit_code == contract::kUsage) {
    return fail_rest(s, failure_for_ending(outcome, run_.renderer().ending_context()));
  }
  if (!framed && outcome.exit_code == contract::kJobFailed && !outcome.timed_out && !outcome.bad_frame) {
    // The job failed before any frame: the document, not a page.
    return run_.explain(Unexplained{.page = page, .worker_stderr = outcome.err, .apply = [this, &s](const Failure& f) {
                                      fail_rest(s, f);
                                    }});
  }
  Failure f = failure_of(outcome, stream);
  f.page = page;
  s.deaths_before_a_frame = framed ? 0 : s.deaths_before_a_frame + 1;
  // Two in a row before any frame: the document kills every worker, and
  // page by page would only repeat it.
  if (s.deaths_before_a_frame >= 2) return fail_rest(s, f);
  run_.fail(std::move(f));
  s.next = std::uint64_t{page} + s.every;
  if (s.next <= s.last && !start(index)) fail_rest(s, cancelled_failure());  // the callback, or another thread, cancelled
}

}  // namespace

std::expected<void, Failure> render_pages_through_engines(RendererState& renderer,
                                                          const std::shared_ptr<DocumentState>& document,
                                                          std::uint32_t first, std::uint32_t last,
                                                          const WorkerOptions& options, std::uint64_t longest_share,
                                                          bool in_page_order, const CallStop& stop,
                                                          const PageSink& on_page) {
  PageRun run(renderer, *document, options, std::uint64_t{last} - first + 1, stop, on_page);
  EngineRange range(run, document, first, last, longest_share, in_page_order);
  for (;;) {
    range.start_waiting_shares();
    if (run.outstanding() == 0 && !range.running() && !run.asking()) break;
    Event event = run.next();
    if (auto* cause = std::get_if<CauseAnswered>(&event)) {
      run.cause_answered(cause->outcome);
    } else if (auto* frame = std::get_if<FrameCounted>(&event)) {
      range.frame_counted(std::move(*frame));
    } else {
      const auto& ended = std::get<JobEnded>(event);
      range.ended(ended.job, ended.outcome);
    }
  }
  return run.result();
}

}  // namespace quillmark::client
