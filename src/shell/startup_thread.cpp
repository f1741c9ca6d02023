/*
 * Hands a function to a new pthread through a Job on the caller's stack, waits for it, and passes
 * on whatever it threw. A thread that cannot be set up is reported as text, a failure of the
 * function as an exception.
 */
#include "shell/startup_thread.h"

#include <pthread.h>

#include <cstring>
#include <exception>

namespace zelvane::shell {

namespace {

struct Job {
  const char* name;
  std::function<void()> fn;
  std::exception_ptr error;
};

void* start(void* arg) {
  auto* job = static_cast<Job*>(arg);
  pthread_setname_np(pthread_self(), job->name);
  try {
    job->fn();
  } catch (...) {
    // Kept for the caller, since an exception must not leave a thread's start routine.
    job->error = std::current_exception();
  }
  return nullptr;
}

std::string reason(int code) { return std::strerror(code) + std::string(" (os error ") + std::to_string(code) + ")"; }

}  // namespace

std::optional<std::string> run_on_own_thread(const char* name, std::size_t stack_bytes, std::function<void()> fn) {
  Job job{name, std::move(fn), nullptr};
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr)) return reason(rc);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, &start, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return reason(rc);
  // The thread uses job through a plain pointer, so job may be read or destroyed only after this.
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
  return std::nullopt;
}

}  // namespace zelvane::shell
