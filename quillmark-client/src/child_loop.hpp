// The one event loop that owns every child the client starts, whatever it is
// for: renders, page counts, cause queries. It runs on a thread of its own;
// other threads hand it jobs and learn how each ended through a callback.
// It feeds each child's standard input while it drains its output and error,
// watches each child's end through its own handle, keeps the deadlines, holds
// the limit on children alive at once, and kills on cancel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_limits.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/core/secret.hpp"

namespace quillmark::client {

inline constexpr std::size_t kErrorLimit = 64 * 1024;

// Where a piece of output (a page answer: header line, then PNG) divides:
// the head's bytes, its newline included, then the body's.
struct BodySplit {
  std::size_t head = 0;
  std::size_t body = 0;
};

// Jobs that keep near each other: the loop stops reading one whose position
// is more than `lead` past the least of its group's running jobs, until that
// one comes nearer. Its child then waits on a full pipe, leaving the
// processor to those behind; its time limit waits too. The least is always
// read, so the group goes on.
struct Pace {
  std::shared_ptr<const void> group;  // jobs with the same group keep pace
  std::function<std::uint64_t()> position;
  std::uint64_t lead = 0;
};

struct ChildJob {
  std::vector<std::string> argv;         // argv[0] is the executable's path
  std::vector<std::string> environment;  // its whole environment
  std::shared_ptr<const Secret> input_head;  // written to standard input first: a password's line
  std::shared_ptr<const Bytes> input;       // then this, through the same pipe
  std::size_t output_limit = 0;          // standard output past this is cut off
  // When set: how the output not yet taken divides into a head and a body,
  // once the bytes read so far tell it. A body still to come is then read
  // into a buffer of its own, made to its size (ChildOutcome::body): its
  // bytes land once, where the caller keeps them.
  std::function<std::optional<BodySplit>(std::string_view)> split;
  // When set: an empty buffer with room for a body of that many bytes.
  std::function<std::string(std::size_t)> body_buffer;
  std::optional<Pace> pace;
  // When set: runs on the loop's thread with each piece of a body read
  // apart, in order, as it lands, and the body's whole length; work done on
  // the bytes here finds them still in the cache.
  std::function<void(std::string_view piece, std::size_t body_length)> body_came;
  std::chrono::milliseconds time_limit{120'000};
  ChildLimits limits;
  // When set and true, the job ends as cancelled: at once while it waits,
  // its child killed when it runs. The loop looks at it when woken (wake).
  std::shared_ptr<const std::atomic<bool>> stop;
  std::uint64_t call = 0;    // the call it is for: workers are shared fairly between calls
  bool single_page = false;  // a call's only page: it goes before the jobs of ranges
  // Frames are pages: the child may be killed at a frame's end to give its
  // worker to another call (the outcome then says `yielded`).
  bool yields = false;
  // When set, standard output is a stream of frames: this runs on the loop's
  // thread whenever output came, with every byte not taken yet, and returns
  // how many leading bytes it took (whole frames), or nothing when the output
  // broke its contract, and the child is then killed. When `body` is not
  // empty, the bytes are one frame's head and `body` is the rest of that
  // frame, whole, read apart (split); the reader takes it by moving from it.
  // Taking bytes starts the time limit again: it holds per frame.
  // output_limit bounds what is not taken yet.
  std::function<std::optional<std::size_t>(std::string_view bytes, std::string& body)> read_frames;
};

struct ChildOutcome {
  std::optional<int> exit_code;  // set when it exited
  std::optional<int> signal;     // set when a signal ended it
  std::string start_error;       // set when it could not be started or waited for
  std::string out;               // standard output: at most output_limit bytes, body included
  std::string body;              // when a split found a body still to come: the output after out's head
  std::string err;               // its first kErrorLimit bytes
  bool too_much_output = false;  // standard output went past the limit and was cut off
  bool timed_out = false;        // killed for running past its time limit
  bool cancelled = false;        // killed, or never started, because of cancel_all
  bool bad_frame = false;        // read_frames refused the output; the child was killed for it
  bool yielded = false;          // killed at a frame's end, its worker given to another call
};

// What the calls need of a loop: the child loop below starts processes, a
// scripted one in the tests plays endings and frames without any.
class JobLoop {
 public:
  virtual ~JobLoop() = default;
  // `on_end` runs once, when the job has ended (on the loop's thread); it
  // must be short and must not wait for the loop.
  virtual void submit(ChildJob job, std::function<void(ChildOutcome)> on_end) = 0;
  // The same, ahead of every job still waiting: for the short jobs that
  // finish a call already under way (a cause asked for after a failure).
  virtual void submit_first(ChildJob job, std::function<void(ChildOutcome)> on_end) = 0;
  // Ends every job handed over before this call: waiting ones at once,
  // running ones once their children, killed, are reaped.
  virtual void cancel_all() = 0;
  // Has the loop look again at every job's stop flag.
  virtual void wake() = 0;
};

class ChildLoop final : public JobLoop {
 public:
  // At most `most_alive` children at once; jobs beyond wait their turn in
  // the order they came.
  [[nodiscard]] static std::expected<std::unique_ptr<ChildLoop>, std::string> start(unsigned most_alive);
  // Every child is killed and reaped, every waiting job ends cancelled.
  ~ChildLoop() override;
  ChildLoop(const ChildLoop&) = delete;
  ChildLoop& operator=(const ChildLoop&) = delete;

  // A job ends once its child is reaped.
  void submit(ChildJob job, std::function<void(ChildOutcome)> on_end) override;
  void submit_first(ChildJob job, std::function<void(ChildOutcome)> on_end) override;
  void cancel_all() override;
  void wake() override;

  struct State;

 private:
  explicit ChildLoop(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quillmark::client
