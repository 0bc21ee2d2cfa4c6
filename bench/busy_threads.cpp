/* Background load for the benchmark scripts: N threads (default 4) that
 * keep a core each busy with arithmetic until standard input ends. The
 * script that starts it holds the other end of that pipe, so the load ends
 * with the script however the script ends (done, failed, Ctrl-C, killed).
 * Prints "busy N" once every thread runs.
 *
 * Usage: busy_threads [N] < pipe */
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char **argv)
{
  const long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 4;
  if (argc > 2 || n < 1 || n > 1024) {
    std::fprintf(stderr, "usage: %s [threads, 1 to 1024] < pipe\n", argv[0]);
    return 2;
  }
  std::atomic<bool> stop{false};
  std::atomic<long> running{0};
  std::vector<std::thread> threads;
  for (long i = 0; i < n; ++i)
    threads.emplace_back([&stop, &running] {
      ++running;
      volatile double x = 1.0; // volatile: the loop must not be optimised away
      while (!stop.load(std::memory_order_relaxed))
        for (int k = 0; k < 100000; ++k)
          x = x * 0.999999 + 1e-6;
    });
  while (running.load() < n)
    std::this_thread::yield();
  std::printf("busy %ld\n", n);
  std::fflush(stdout);
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  stop = true;
  for (std::thread &t : threads)
    t.join();
  return 0;
}
