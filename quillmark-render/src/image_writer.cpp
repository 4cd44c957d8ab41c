/*
 * Writes rendered pages to a directory, each as an image and a JSON header, on a few threads.
 * add() puts a page in a bounded queue and blocks while it is full; run() takes it out, write()
 * makes both files, and the callback gets the result, errors included. One mutex guards the queue,
 * the in-progress count and the stop flag. One condition variable serves producers, workers and
 * wait() alike, so changes wake all of them.
 */
#include "image_writer.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "quillmark/encode/encode.hpp"

namespace quillmark::render {

namespace fs = std::filesystem;

// hardware_concurrency() may return 0 when the count is unknown; the clamp makes that one thread.
unsigned encoding_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

ImageWriter::ImageWriter(fs::path out_dir, client::Encoding encoding, unsigned threads,
                         std::function<void(const PageWritten&)> written)
    : out_dir_(std::move(out_dir)),
      encoding_(encoding),
      // Enough that a burst of finished pages does not hold up the
      // renderer, few enough that memory stays a handful of pages.
      most_queued_(std::size_t{4} * std::max(threads, 1u)),
      written_(std::move(written)) {
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) threads_.emplace_back([this] { run(); });
}

ImageWriter::~ImageWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& thread : threads_) thread.join();  // after the queue is written
}

fs::path ImageWriter::image_path(std::uint32_t page) const {
  return out_dir_ / ("page-" + std::to_string(page) + "." + std::string(client::file_extension(encoding_.format)));
}

fs::path ImageWriter::header_path(std::uint32_t page) const {
  return out_dir_ / ("page-" + std::to_string(page) + ".json");
}

void ImageWriter::add(client::RenderedPage page) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queue_.size() < most_queued_; });
  queue_.push_back(std::move(page));
  lock.unlock();
  changed_.notify_all();
}

void ImageWriter::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queue_.empty() && in_progress_ == 0; });
}

void ImageWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    // Reached with an empty queue only when stopping, so pages still queued are written first.
    if (queue_.empty()) return;
    const client::RenderedPage page = std::move(queue_.front());
    queue_.pop_front();
    // Counted under the same lock that took the page out, so wait() cannot see an empty queue and
    // no work while a page is in hand.
    ++in_progress_;
    lock.unlock();
    changed_.notify_all();  // room in the queue
    const PageWritten result = write(page);
    {
      // The callback runs without the queue's lock, one call at a time. Its page still counts as
      // in progress, so wait() returns only after the callback has.
      std::lock_guard one_at_a_time(written_mutex_);
      written_(result);
    }
    lock.lock();
    --in_progress_;
    changed_.notify_all();
  }
}

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Empty when `bytes` are now the whole of `path`.
std::string write_whole(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const auto written = encode::write_file_whole(path, bytes);
  if (written.has_value()) return {};
  return "output error: cannot write " + path.string() + ": " + std::strerror(written.error().error);
}

}  // namespace

PageWritten ImageWriter::write(const client::RenderedPage& page) const {
  std::vector<std::uint8_t> encoded;
  // Only a view: it points into the page or into `encoded`, which both outlive the writes below.
  std::span<const std::uint8_t> image = bytes_of(page.png);
  if (encoding_.format != client::ImageFormat::WorkerPng) {
    auto made = client::encode_page(page, encoding_);
    if (!made.has_value()) return {page.page, "cannot encode: " + made.error().message};
    encoded = std::move(*made);
    image = encoded;
  }
  // The image first: a page-N.json is never there without its image.
  if (auto error = write_whole(image_path(page.page), image); !error.empty()) return {page.page, std::move(error)};
  if (auto error = write_whole(header_path(page.page), bytes_of(page.header + "\n")); !error.empty()) {
    return {page.page, std::move(error)};
  }
  return {page.page, {}};
}

}  // namespace quillmark::render
