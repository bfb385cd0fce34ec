#include "core/auth/login_state.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/auth/callback.h"

namespace qm::auth {
namespace {

// Fills `buf` from getrandom, or /dev/urandom where the call is missing.
Status secureRandom(unsigned char* buf, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = getrandom(buf + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    done += size_t(n);
  }
  if (done == size) return std::nullopt;

  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::format("open /dev/urandom: %s", std::strerror(errno));
  for (done = 0; done < size;) {
    ssize_t n = ::read(fd, buf + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e =
          Error::format("read /dev/urandom: %s", n < 0 ? std::strerror(errno) : "end of file");
      ::close(fd);
      return e;
    }
    done += size_t(n);
  }
  ::close(fd);
  return std::nullopt;
}

}  // namespace

Result<std::string> generateState() {
  unsigned char bytes[16];
  if (auto e = secureRandom(bytes, sizeof bytes)) return *e;
  static const char hex[] = "0123456789abcdef";
  std::string state;
  for (unsigned char b : bytes) {
    state += hex[b >> 4];
    state += hex[b & 0xf];
  }
  return state;
}

std::string loginURL(const std::string& loginPage, const std::string& state) {
  char separator = loginPage.find('?') == std::string::npos ? '?' : '&';
  return loginPage + separator + "redirect_uri=" + kCallbackURL + "&state=" + state;
}

}  // namespace qm::auth
