// Linked into the test programs of the ThreadSanitizer build only.
//
// libstdc++ implements std::timed_mutex::try_lock_for with pthread_mutex_clocklock, which the
// ThreadSanitizer runtime of g++ 12 does not intercept: it never sees those locks taken, reports
// every matching unlock as "unlock of an unlocked mutex" and misses the ordering they give. This
// definition takes precedence over the C library's and waits through pthread_mutex_timedlock,
// which the runtime does intercept, converting the deadline to the realtime clock.
#include <pthread.h>
#include <time.h>

#include <cerrno>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* deadline) {
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, deadline);
  if (clock != CLOCK_MONOTONIC) return EINVAL;
  timespec now_monotonic{};
  timespec now_realtime{};
  clock_gettime(CLOCK_MONOTONIC, &now_monotonic);
  clock_gettime(CLOCK_REALTIME, &now_realtime);
  long long left_ns = (deadline->tv_sec - now_monotonic.tv_sec) * 1000000000LL + (deadline->tv_nsec - now_monotonic.tv_nsec);
  if (left_ns < 0) left_ns = 0;
  const long long at_ns = now_realtime.tv_sec * 1000000000LL + now_realtime.tv_nsec + left_ns;
  const timespec at{static_cast<time_t>(at_ns / 1000000000LL), static_cast<long>(at_ns % 1000000000LL)};
  return pthread_mutex_timedlock(mutex, &at);
}
