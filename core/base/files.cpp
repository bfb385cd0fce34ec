/*
 * Reads a whole file into memory, and replaces a file by filling a mkstemp temporary beside it,
 * syncing it and renaming it over the target; each failing step removes the temporary and reports
 * the path with strerror(errno).
 */
#include "core/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qm {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // Only a hard read error on the input counts; the output stream's state is not checked, so an
  // empty file yields an empty string.
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

Status writePrivateFile(const std::string& path, std::string_view content) {
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(tmp.data());  // created 0600
  if (fd < 0) return Error::format("open %s: %s", path, std::strerror(errno));
  auto fail = [&](const char* what) {
    Error e = Error::format("%s %s: %s", what, path, std::strerror(errno));
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  for (size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    done += size_t(n);
  }
  // The data is synced before the rename so the new name never points at bytes still held only in
  // memory.
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    Error e = Error::format("close %s: %s", path, std::strerror(errno));
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = Error::format("rename %s: %s", path, std::strerror(errno));
    ::unlink(tmp.c_str());
    return e;
  }
  return std::nullopt;
}

}  // namespace qm
