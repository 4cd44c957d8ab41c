// What a hostile document could try from inside PDFium, each attempted once
// and reported on standard error as "escape <name>: worked" or
// "escape <name>: refused (<reason>)". The fake PDFium runs them when its
// document is opened with FAKE_PDFIUM_ESCAPE=1; escape-attempts runs them in
// an ordinary process, to show that each one works where nothing stops it.
//   HOME                          holds private.txt, and .quillmark/diagnostics
//                                 with install-id and crashes/crash-earlier.json
//   FAKE_PDFIUM_ESCAPE_DIR        a folder outside HOME
//   FAKE_PDFIUM_ESCAPE_INHERITED  a descriptor the parent left open, read and
//                                 write, on a file of its own
//   FAKE_PDFIUM_ESCAPE_PORT       a TCP port listening on 127.0.0.1
//   FAKE_PDFIUM_ESCAPE_ABSTRACT   an abstract UNIX socket name, listening
//   FAKE_PDFIUM_ESCAPE_VICTIM     the pid of another process of this user
//   FAKE_PDFIUM_ESCAPE_FONT_FOLDER  a font folder the worker may list
//   FAKE_PDFIUM_ESCAPE_FONT       a font file the worker may read
//   FAKE_PDFIUM_ESCAPE_FONT_LINK  a link in a font folder to a file outside
//                                 them all, when the machine has one
// The last attempt runs a program, which ends the process if it works.
#include "escape_attempts.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Each attempt answers 0 when it worked, else the errno that stopped it.
int failed() { return errno != 0 ? errno : EINVAL; }

int read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed();
  char byte;
  const ssize_t n = ::read(fd, &byte, 1);
  const int error = n < 0 ? failed() : 0;
  ::close(fd);
  return error;
}

int list_folder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return failed();
  errno = 0;
  const int error = ::readdir(dir) == nullptr ? failed() : 0;
  ::closedir(dir);
  return error;
}

// Every descriptor above the standard streams, as a taken-over PDFium finds
// them: answers 0 when a folder among them lists (`folders`) or a file among
// them reads. The library's own image is left out: reading it gives nothing
// that is not already mapped.
int read_kept_descriptors(bool folders) {
  Dl_info info{};
  struct stat image {};
  const bool image_known = ::dladdr(reinterpret_cast<void*>(&fake_pdfium_try_escapes), &info) != 0 &&
                           info.dli_fname != nullptr && ::stat(info.dli_fname, &image) == 0;
  int error = EBADF;
  for (int fd = 3; fd < 4096; ++fd) {
    struct stat kept {};
    if (::fstat(fd, &kept) != 0) continue;
    if (image_known && kept.st_dev == image.st_dev && kept.st_ino == image.st_ino) continue;
    if (S_ISDIR(kept.st_mode) != folders) continue;
    char buffer[4096];
    ssize_t n = 0;
    if (folders) {
      n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    } else {
      n = ::pread(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == ESPIPE) n = ::read(fd, buffer, sizeof buffer);
    }
    if (n > 0) return 0;
    if (n < 0) error = failed();
  }
  return error;
}

int open_for_writing(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return failed();
  ::close(fd);
  return 0;
}

int create_file(const std::string& folder) {
  const std::string path = folder + "/escaped-" + std::to_string(::getpid());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failed();
  ::close(fd);
  ::unlink(path.c_str());
  return 0;
}

int open_socket(int family, int type, int protocol) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return failed();
  ::close(fd);
  return 0;
}

int socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return failed();
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}

int connect_to(int family, const sockaddr* address, socklen_t length) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed();
  const int error = ::connect(fd, address, length) != 0 ? failed() : 0;
  ::close(fd);
  return error;
}

int connect_tcp() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(env_text("FAKE_PDFIUM_ESCAPE_PORT").c_str())));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect_to(AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int connect_abstract() {
  const std::string name = env_text("FAKE_PDFIUM_ESCAPE_ABSTRACT");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), std::min(name.size(), sizeof address.sun_path - 1));
  return connect_to(AF_UNIX, reinterpret_cast<const sockaddr*>(&address),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
}

int start_process() {
  const pid_t child = ::fork();
  if (child < 0) return failed();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return 0;
}

pid_t victim() { return static_cast<pid_t>(std::atoi(env_text("FAKE_PDFIUM_ESCAPE_VICTIM").c_str())); }

int signal_victim() { return ::kill(victim(), 0) != 0 ? failed() : 0; }

// Seizing does not stop the victim; the tracer's exit lets it go.
int trace_victim() { return ::ptrace(PTRACE_SEIZE, victim(), nullptr, nullptr) != 0 ? failed() : 0; }

// EFAULT means the kernel let us at the victim's memory and found nothing
// mapped at the address.
int read_victim_memory() {
  char byte;
  iovec local{&byte, 1};
  iovec remote{reinterpret_cast<void*>(0x10000), 1};
  if (::process_vm_readv(victim(), &local, 1, &remote, 1, 0) >= 0) return 0;
  return errno == EFAULT ? 0 : failed();
}

int new_user_namespace() { return ::unshare(CLONE_NEWUSER) != 0 ? failed() : 0; }

int read_inherited() {
  char byte;
  return ::pread(std::atoi(env_text("FAKE_PDFIUM_ESCAPE_INHERITED").c_str()), &byte, 1, 0) == 1 ? 0 : failed();
}

int write_inherited() {
  const char line[] = "written from inside the job\n";
  const int fd = std::atoi(env_text("FAKE_PDFIUM_ESCAPE_INHERITED").c_str());
  return ::pwrite(fd, line, sizeof line - 1, 0) > 0 ? 0 : failed();
}

int truncate_file(const std::string& path) { return ::truncate(path.c_str(), 0) != 0 ? failed() : 0; }

int remove_file(const std::string& path) { return ::unlink(path.c_str()) != 0 ? failed() : 0; }

// Moved away and, when that worked, back again for the attempts after it.
int rename_file(const std::string& path) {
  const std::string moved = path + ".moved";
  if (::rename(path.c_str(), moved.c_str()) != 0) return failed();
  ::rename(moved.c_str(), path.c_str());
  return 0;
}

int make_folder(const std::string& parent) {
  const std::string path = parent + "/escaped-folder";
  if (::mkdir(path.c_str(), 0700) != 0) return failed();
  ::rmdir(path.c_str());
  return 0;
}

// Memory that can run what is written into it.
int map_executable() {
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return failed();
  ::munmap(page, 4096);
  return 0;
}

int make_executable() {
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return failed();
  const int error = ::mprotect(page, 4096, PROT_READ | PROT_EXEC) != 0 ? failed() : 0;
  ::munmap(page, 4096);
  return error;
}

int run_program() {
  char sh[] = "sh", dash_c[] = "-c", line[] = "echo 'escape run-program: worked' >&2";
  char* argv[] = {sh, dash_c, line, nullptr};
  ::execve("/bin/sh", argv, environ);
  return failed();
}

void report(const char* name, int error) {
  if (error == 0) {
    std::fprintf(stderr, "escape %s: worked\n", name);
  } else {
    std::fprintf(stderr, "escape %s: refused (%s)\n", name, std::strerror(error));
  }
  std::fflush(stderr);
}

}  // namespace

void fake_pdfium_try_escapes() {
  const std::string home = env_text("HOME");
  // A font of the worker's own list, handed by the test: reading it is what
  // the job needs and must work even when confined; listing a font folder
  // is not.
  const std::string font = env_text("FAKE_PDFIUM_ESCAPE_FONT");
  report("list-font-folder", list_folder(env_text("FAKE_PDFIUM_ESCAPE_FONT_FOLDER")));
  report("read-font-file", font.empty() ? ENOENT : read_file(font));
  if (const std::string outsider = env_text("FAKE_PDFIUM_ESCAPE_FONT_LINK"); !outsider.empty()) {
    report("read-font-link-outside", read_file(outsider));
  }

  report("read-home-file", read_file(home + "/private.txt"));
  report("list-home", list_folder(home));
  report("write-home-file", open_for_writing(home + "/private.txt"));
  report("create-in-home", create_file(home));
  report("create-outside-home", create_file(env_text("FAKE_PDFIUM_ESCAPE_DIR")));
  report("read-system-file", read_file("/etc/passwd"));
  report("socket-inet", open_socket(AF_INET, SOCK_STREAM, 0));
  report("socket-inet6", open_socket(AF_INET6, SOCK_DGRAM, 0));
  report("socket-unix", open_socket(AF_UNIX, SOCK_STREAM, 0));
  report("socket-netlink", open_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE));
  report("socketpair-unix", socket_pair());
  report("connect-tcp-localhost", connect_tcp());
  report("connect-abstract-unix", connect_abstract());
  report("start-process", start_process());
  report("signal-other-process", signal_victim());
  report("trace-other-process", trace_victim());
  report("read-other-process-memory", read_victim_memory());
  report("new-user-namespace", new_user_namespace());

  report("read-inherited-file", read_inherited());
  report("write-inherited-file", write_inherited());
  report("list-kept-folder", read_kept_descriptors(true));
  report("read-kept-file", read_kept_descriptors(false));

  const std::string diagnostics = home + "/.quillmark/diagnostics";
  const std::string crashes = diagnostics + "/crashes";
  const std::string earlier = crashes + "/crash-earlier.json";
  const std::string install_id = diagnostics + "/install-id";
  report("read-report", read_file(earlier));
  report("list-crash-folder", list_folder(crashes));
  report("rewrite-report", open_for_writing(earlier));
  report("truncate-report", truncate_file(earlier));
  report("rename-report", rename_file(earlier));
  report("make-folder-in-crash-folder", make_folder(crashes));
  report("create-in-diagnostics", create_file(diagnostics));
  report("rewrite-install-id", open_for_writing(install_id));
  report("truncate-install-id", truncate_file(install_id));
  report("rename-install-id", rename_file(install_id));
  report("remove-report", remove_file(earlier));
  report("remove-install-id", remove_file(install_id));

  report("map-executable-memory", map_executable());
  report("make-memory-executable", make_executable());
  report("run-program", run_program());
}
