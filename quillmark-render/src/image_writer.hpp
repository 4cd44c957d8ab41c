// Encodes rendered pages and writes their files on threads of its own, so
// that the workers and the encoders run side by side: the renderer's callback
// only hands a page over, and waits only when the encoders are a full queue
// behind.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillmark/client/client.hpp"

namespace quillmark::render {

// What became of one page's files.
struct PageWritten {
  std::uint32_t page = 0;
  std::string error;  // empty when the image and page-N.json are both written whole
};

class ImageWriter {
 public:
  // `written` is called on an encoding thread once per page added, never
  // for two pages at once.
  ImageWriter(std::filesystem::path out_dir, client::Encoding encoding, unsigned threads,
              std::function<void(const PageWritten&)> written);
  ImageWriter(const ImageWriter&) = delete;
  ImageWriter& operator=(const ImageWriter&) = delete;
  // Writes what is queued, then ends its threads.
  ~ImageWriter();

  // Takes the page; blocks while the queue is full.
  void add(client::RenderedPage page);
  // Until every page added has had its `written` call.
  void wait();

  [[nodiscard]] std::filesystem::path image_path(std::uint32_t page) const;
  [[nodiscard]] std::filesystem::path header_path(std::uint32_t page) const;

 private:
  void run();
  PageWritten write(const client::RenderedPage& page) const;

  const std::filesystem::path out_dir_;
  const client::Encoding encoding_;
  const std::size_t most_queued_;
  const std::function<void(const PageWritten&)> written_;
  std::mutex mutex_;
  std::mutex written_mutex_;
  std::condition_variable changed_;
  std::deque<client::RenderedPage> queue_;
  std::size_t in_progress_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Encoding threads beside the workers, one a core up to four: compressing a
// page costs about as much as rendering it, and a thread with nothing queued
// only sleeps.
[[nodiscard]] unsigned encoding_threads();

}  // namespace quillmark::render
