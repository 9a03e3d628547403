/*
 * Implements cancellable sleeps on CLOCK_BOOTTIME by polling two descriptors together: a timerfd
 * armed with an absolute deadline, and an eventfd that a cancellation callback writes to.
 * Descriptor closes each fd when the sleep returns or throws. sleepFor turns a duration into a
 * deadline and defers to sleepUntil.
 */
#include "Platform/Concurrency/Sleep.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "Platform/Concurrency/Task.h"

namespace platform {

namespace {

class Descriptor {
 public:
  // A negative result from the creating call becomes a std::system_error carrying errno and the
  // call's name.
  explicit Descriptor(int fd, const char* what) : fd_(fd) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), what);
  }
  ~Descriptor() { ::close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

timespec toTimespec(std::chrono::nanoseconds t) {
  using namespace std::chrono;
  auto s = duration_cast<seconds>(t);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(s.count());
  // The remainder after whole seconds; for example, 2500000000 ns gives tv_sec 2 and tv_nsec
  // 500000000.
  ts.tv_nsec = static_cast<long>((t - s).count());
  return ts;
}

}  // namespace

std::chrono::nanoseconds bootTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

bool sleepUntil(std::chrono::nanoseconds deadline, const CancellationToken& token) {
  if (token.isCancelled()) return false;
  if (deadline <= bootTimeNow()) return true;

  Descriptor timer(timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK), "timerfd_create");
  Descriptor wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd");
  itimerspec spec{};
  spec.it_value = toTimespec(deadline);
  if (timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &spec, nullptr) != 0)
    throw std::system_error(errno, std::generic_category(), "timerfd_settime");

  // Unregistered before the descriptors close (declared after them).
  int wakeFd = wake.get();
  // The callback runs on the cancelling thread, or at once if the token is already cancelled;
  // writing 1 makes the eventfd readable and ends the poll.
  auto registration = token.onCancel([wakeFd] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wakeFd, &one, sizeof one);
  });

  pollfd fds[2] = {{timer.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    if (token.isCancelled()) return false;
    // A timeout of -1 blocks until a descriptor is ready; EINTR from a signal restarts the wait.
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    // When both descriptors are ready at once, cancellation wins over expiry.
    if (fds[1].revents != 0 || token.isCancelled()) return false;
    if (fds[0].revents != 0) {
      uint64_t expirations = 0;
      if (::read(timer.get(), &expirations, sizeof expirations) > 0) return true;
      // A clock change can wake the poll without an expiry; poll again.
    }
  }
}

bool sleepFor(std::chrono::nanoseconds duration, const CancellationToken& token) {
  if (token.isCancelled()) return false;
  if (duration <= std::chrono::nanoseconds::zero()) return true;
  auto now = bootTimeNow();
  // Saturate instead of overflowing on very long sleeps.
  auto deadline = duration > std::chrono::nanoseconds::max() - now ? std::chrono::nanoseconds::max() : now + duration;
  return sleepUntil(deadline, token);
}

}  // namespace platform
