#include "platform/thread.h"

#include <pthread.h>

#include <cstring>

namespace twvpn_desktop::platform {
namespace {

void* run_body(void* body) {
  (*static_cast<const std::function<void()>*>(body))();
  return nullptr;
}

std::string describe(const char* call, int error) { return std::string(call) + ": " + std::strerror(error); }

}  // namespace

std::optional<std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                    const std::function<void()>& body) {
  pthread_attr_t attributes;
  if (const int error = pthread_attr_init(&attributes)) return describe("pthread_attr_init", error);
  if (const int error = pthread_attr_setstacksize(&attributes, stack_bytes)) {
    pthread_attr_destroy(&attributes);
    return describe("pthread_attr_setstacksize", error);
  }
  pthread_t thread{};
  const int error = pthread_create(&thread, &attributes, run_body, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attributes);
  if (error) return describe("pthread_create", error);
  if (const int join_error = pthread_join(thread, nullptr)) return describe("pthread_join", join_error);
  return std::nullopt;
}

}  // namespace twvpn_desktop::platform
