// Crash reports for the signals that end a worker. Everything the handler
// uses was made before: the report's file and texts (reporter.cpp), the
// table of loaded images, the thread's stack bounds and an alternate stack.
// The handler allocates nothing, takes no lock and uses no stdio.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "loaded_images.hpp"
#include "quillmark/crash/prepared_reports.hpp"
#include "reporter.hpp"

namespace quillmark::crash {
namespace {

constexpr int kReportedSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

struct ImageTable {
  std::vector<LoadedImage> images;
};

// Replaced whole, never changed in place; a table stays alive until the
// process ends, so a handler never reads one being freed.
constinit std::atomic<const ImageTable*> image_table{nullptr};
constinit std::atomic<int> reporting_kind{-1};
constinit std::atomic<bool> abort_unreported{false};
constinit std::atomic<bool> handling{false};
constinit std::atomic<std::uintptr_t> stack_low{0};
constinit std::atomic<std::uintptr_t> stack_high{0};

// Enough for the handler's own frames: it formats into buffers set aside.
constexpr std::size_t kAlternateStackSize = 64 * 1024;
// Frames followed by frame pointer at most, described or not.
constexpr unsigned kMaxWalkSteps = 256;

const char* signal_name(int signal) noexcept {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    default: return "SIGNAL";
  }
}

// The frames of one report, in buffers of their own.
class SignalFrames {
 public:
  void start(std::span<const LoadedImage> images) noexcept {
    images_ = images;
    count_ = 0;
  }

  // Appends the frame of a code address; one outside every image is passed
  // over. Says whether there is room for more.
  bool add(std::uintptr_t address) noexcept {
    if (const LoadedImage* image = image_holding(images_, address)) {
      ReportText offset(offsets_[count_]);
      offset.append("0x");
      offset.append_hex(address - image->load_address);
      texts_[count_] = FrameText{image->name, image->uuid, offset.view()};
      ++count_;
    }
    return count_ < kMaxFrames;
  }
  [[nodiscard]] std::span<const FrameText> frames() const noexcept { return {texts_, count_}; }

 private:
  std::span<const LoadedImage> images_;
  FrameText texts_[kMaxFrames] = {};
  char offsets_[kMaxFrames][20] = {};
  std::size_t count_ = 0;
};

// The image whose code `address` returns into, just after a call; null for
// any other word.
const LoadedImage* returning_into(std::span<const LoadedImage> images, std::uintptr_t address) noexcept {
  const LoadedImage* image = image_holding(images, address);
  if (image == nullptr || image->code_begin == 0 || address < image->code_begin + 8 || address >= image->code_end) {
    return nullptr;
  }
  return follows_call(address) ? image : nullptr;
}

constexpr std::uintptr_t kRecord = 2 * sizeof(std::uintptr_t);
// How far above the stack pointer a return address is looked for when the
// interrupted code keeps no frame pointer, and how far above that return
// address the frame record of its function.
constexpr std::uintptr_t kScanLength = 16 * 1024;
constexpr std::uintptr_t kRecordSearchLength = 4 * 1024;

// A word of the stack, which AddressSanitizer may have marked around the
// locals of a frame: the walk reads past them on purpose.
__attribute__((no_sanitize("address"))) std::uintptr_t word(std::uintptr_t at) noexcept {
  return *reinterpret_cast<const std::uintptr_t*>(at);
}

// The interrupted instruction, then its callers by the chain of frame
// records {previous frame pointer, return address} that every function of
// ours keeps. Each record must lie on this thread's stack, above the last
// one, and be aligned; the first that is not ends the walk.
//
// Code built without frame pointers (the C library) holds none at the
// interrupted instruction. Then the first word above the stack pointer that
// returns, just after a call, into the code of another image is taken as the
// frame that called into that code (abort() called from PDFium, say), and the
// walk goes on from the first frame record above it that links up. Frames
// in between that keep no record are lost.
void walk_stack(std::span<const LoadedImage> images, const InterruptedState& state, SignalFrames& frames) noexcept {
  if (!frames.add(state.pc)) return;
  const std::uintptr_t low_bound = stack_low.load();
  const std::uintptr_t high = stack_high.load();
  if (high < kRecord || state.sp >= high) return;
  // Below the stack's lowest address the thread overflowed its stack: what
  // lies above that address is then all mapped.
  std::uintptr_t low = state.sp > low_bound ? state.sp : low_bound;
  low = (low + sizeof(std::uintptr_t) - 1) & ~(std::uintptr_t{sizeof(std::uintptr_t)} - 1);
  const auto aligned_within = [&](std::uintptr_t at, std::uintptr_t from) {
    return at >= from && at <= high - kRecord && at % sizeof(std::uintptr_t) == 0;
  };
  // A record whose return address follows a call and whose link points up.
  const auto links_up = [&](std::uintptr_t at, std::uintptr_t from) {
    return aligned_within(at, from) && returning_into(images, word(at + sizeof(std::uintptr_t))) != nullptr &&
           (word(at) == 0 || word(at) > at);
  };

  std::uintptr_t fp = state.fp;
  if (!links_up(fp, low)) {
    const LoadedImage* interrupted = image_holding(images, state.pc);
    const std::uintptr_t scan_end = high - low > kScanLength ? low + kScanLength : high;
    std::uintptr_t at = low;
    for (; at + sizeof(std::uintptr_t) <= scan_end; at += sizeof(std::uintptr_t)) {
      const LoadedImage* image = returning_into(images, word(at));
      if (image != nullptr && image != interrupted) break;
    }
    if (at + sizeof(std::uintptr_t) > scan_end || !frames.add(word(at))) return;
    const std::uintptr_t search_end = high - at > kRecordSearchLength ? at + kRecordSearchLength : high;
    fp = 0;
    for (std::uintptr_t record = at + sizeof(std::uintptr_t); record + kRecord <= search_end;
         record += sizeof(std::uintptr_t)) {
      if (links_up(record, at)) {
        fp = record;
        break;
      }
    }
    low = at;
  }
  for (unsigned step = 0; step < kMaxWalkSteps; ++step) {
    if (!aligned_within(fp, low)) return;
    const std::uintptr_t previous = word(fp);
    const std::uintptr_t return_address = word(fp + sizeof(std::uintptr_t));
    if (return_address == 0 || !frames.add(return_address)) return;
    low = fp + kRecord;
    fp = previous;
  }
}

constinit SignalFrames signal_frames;
constinit char line_buffer[512] = {};

void write_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void report_signal(int signal, const void* context) noexcept {
  const int kind_value = reporting_kind.load();
  if (kind_value < 0) return;
  const auto kind = static_cast<WorkerKind>(kind_value);
  const char* report = nullptr;
  if (const ImageTable* table = image_table.load(std::memory_order_acquire);
      table != nullptr && claim_report_writer()) {
    signal_frames.start(table->images);
    walk_stack(table->images, interrupted_state(context), signal_frames);
    report = write_prepared_report(
        kind, ReportCause{.kind = "signal", .exception_type = signal_name(signal), .location = {},
                          .frames = signal_frames.frames()});
  }
  ReportText line(line_buffer);
  line.append("quillmark-");
  line.append(worker_kind_text(kind));
  line.append(": killed by ");
  line.append(signal_name(signal));
  if (report != nullptr) {
    line.append("; crash report ");
    line.append(report);
  } else {
    line.append("; no crash report");
  }
  line.push_back('\n');
  write_stderr(line.view());
}

void on_crash_signal(int signal, siginfo_t*, void* context) {
  const int saved_errno = errno;
  // Only the first signal reports: one that comes while the report is made
  // ends the process below like any other.
  if (!handling.exchange(true) && !(signal == SIGABRT && abort_unreported.load())) report_signal(signal, context);
  // The default action, and the signal again: it is delivered as soon as the
  // handler returns (a fault would also recur at the same instruction), so
  // the process ends by it and the parent sees it.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  (void)::sigaction(signal, &default_action, nullptr);
  (void)::raise(signal);
  errno = saved_errno;
}

}  // namespace

const LoadedImage* image_holding(std::span<const LoadedImage> images, std::uintptr_t address) noexcept {
  for (const LoadedImage& image : images) {
    if (address >= image.begin && address < image.end) return &image;
  }
  return nullptr;
}

void describe_loaded_images() {
  // Without a prepared report there is nothing to describe frames for.
  if (!reports_prepared()) return;
  // The table it replaces may be in a handler's hands on another thread: it
  // is kept, where the leak checks still see it.
  static auto* const retired = new std::vector<const ImageTable*>();
  const auto* fresh = new ImageTable{list_loaded_images()};
  if (const ImageTable* old = image_table.exchange(fresh, std::memory_order_acq_rel)) retired->push_back(old);
}

void install_signal_reports(WorkerKind kind) {
  reporting_kind.store(static_cast<int>(kind));
  if (const auto stack = current_thread_stack()) {
    stack_low.store(stack->low);
    stack_high.store(stack->high);
  }
  // A stack overflow leaves no room on the thread's own stack.
  void* alternate = ::mmap(nullptr, kAlternateStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (alternate != MAP_FAILED) {
    stack_t stack{};
    stack.ss_sp = alternate;
    stack.ss_size = kAlternateStackSize;
    if (::sigaltstack(&stack, nullptr) != 0) ::munmap(alternate, kAlternateStackSize);
  }
  struct sigaction action {};
  action.sa_sigaction = on_crash_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const int signal : kReportedSignals) (void)::sigaction(signal, &action, nullptr);
}

void leave_next_abort_unreported() noexcept { abort_unreported.store(true); }

}  // namespace quillmark::crash
