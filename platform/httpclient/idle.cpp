/*
 * Hands the calling thread's own std::thread to a detached helper that joins it, returns freed
 * memory, then runs released; if the helper cannot start, the thread is detached and released runs
 * at once.
 */
#include "platform/httpclient/idle.hpp"

#include <pthread.h>

#include <memory>
#include <utility>

#include "platform/os/memory.hpp"

namespace httpclient {
namespace {

struct Ending {
  std::thread thread;
  std::function<void()> released;
};

void* joinAndTrim(void* arg) {
  std::unique_ptr<Ending> ending(static_cast<Ending*>(arg));
  // The join comes first: the thread's cached blocks go back to their arenas only once it has
  // ended, so trimming earlier would miss them.
  ending->thread.join();
  os::ReturnFreeMemory();
  if (ending->released) ending->released();
  return nullptr;
}

}  // namespace

void EndIdleThread(std::thread self, std::function<void()> released) {
  auto ending = std::make_unique<Ending>(Ending{std::move(self), std::move(released)});
  pthread_t helper;
  if (pthread_create(&helper, nullptr, joinAndTrim, ending.get()) == 0) {
    (void)ending.release();  // the helper owns it now
    pthread_detach(helper);
    return;
  }
  ending->thread.detach();  // the pages stay until the next release
  if (ending->released) ending->released();
}

}  // namespace httpclient
