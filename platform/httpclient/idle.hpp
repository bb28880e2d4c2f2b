#pragma once
// What an idle client does to give its memory back: glibc keeps freed memory in the arenas of
// the threads that used it, and a thread's own cache of freed blocks until the thread ends.

#include <functional>
#include <thread>

namespace httpclient {

// Called by the client's thread, as its last act, with its own std::thread: the thread's end
// hands the blocks its malloc cache still holds (scattered over the pages a fan-out used)
// back to their arenas, and a helper thread waits for that end before it trims the freed
// pages, then calls released (when set).
void EndIdleThread(std::thread self, std::function<void()> released);

}  // namespace httpclient
