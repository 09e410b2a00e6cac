// SPDX-License-Identifier: Zlib
//
// Threads for the Windows test host: this toolchain's std::thread needs a
// threading runtime the host avoids, so it uses CreateThread directly.
#ifndef QUELBO_WINDOWS_THREADS_H
#define QUELBO_WINDOWS_THREADS_H

#include <windows.h>

#include <functional>
#include <vector>

// Runs body(0..count-1) on that many Windows threads and waits for them
// (this toolchain's std::thread needs a threading runtime the host avoids).
inline void run_threads(unsigned count, const std::function<void(unsigned)>& body) {
  struct Start {
    const std::function<void(unsigned)>* body;
    unsigned index;
  };
  struct Thread {
    static DWORD WINAPI main(LPVOID p) {
      auto* start = static_cast<Start*>(p);
      (*start->body)(start->index);
      return 0;
    }
  };
  std::vector<Start> starts(count);
  std::vector<HANDLE> threads;
  for (unsigned i = 0; i < count; ++i) {
    starts[i] = {&body, i};
    threads.push_back(CreateThread(nullptr, 0, &Thread::main, &starts[i], 0, nullptr));
  }
  WaitForMultipleObjects(count, threads.data(), TRUE, INFINITE);
  for (HANDLE t : threads) CloseHandle(t);
}

#endif  // QUELBO_WINDOWS_THREADS_H
