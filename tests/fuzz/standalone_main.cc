// A driver for the fuzz targets where libFuzzer is not available (GCC builds). It runs every file given
// on the command line (or every file of a given directory), then random mutations of those inputs:
//   -runs=N            N mutations (-1: until stopped or out of time; default 0)
//   -max_total_time=S  stop after S seconds of this process's CPU time
//   -seed=N            seed of the mutation generator (default 12345)
//   -save_new=DIR      write inputs that reach new code to DIR (with coverage, see below)
//   -artifact_prefix=P a crashing input is written to P + "crash-<pid>-<n>" (default: the current directory)
// Built with -fsanitize-coverage=trace-pc (the sanitizer build), the code under test reports every basic
// block it enters; inputs that reach a block no earlier input reached join the mutation pool, so the
// search is guided by coverage rather than blind. Without that instrumentation the pool grows at random.
// SIGTERM or SIGINT ends the run cleanly with its summary line.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// ---- Coverage: one bit per (hashed) program counter ----
constexpr size_t kCoverageBits = size_t{1} << 20;
uint64_t g_seen[kCoverageBits / 64];
bool g_new_coverage = false;
size_t g_blocks = 0;

// ---- The input being run, for the crash handler ----
const std::string* g_current = nullptr;
std::string g_artifact_prefix;
volatile sig_atomic_t g_stop = 0;

void write_crash_input(int sig) {
  if (g_current != nullptr) {
    char path[4096];
    std::snprintf(path, sizeof path, "%scrash-%d-%d", g_artifact_prefix.c_str(), static_cast<int>(::getpid()), sig);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      size_t off = 0;
      while (off < g_current->size()) {
        const ssize_t w = ::write(fd, g_current->data() + off, g_current->size() - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      ::close(fd);
      const char msg[] = "standalone driver: crashing input written to ";
      (void)!::write(2, msg, sizeof msg - 1);
      (void)!::write(2, path, std::strlen(path));
      (void)!::write(2, "\n", 1);
    }
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void on_stop(int) { g_stop = 1; }

// Installs `handler` for `sig` unless a sanitizer already handles it (it reports better than we would).
void install(int sig, void (*handler)(int)) {
  struct sigaction old {};
  if (::sigaction(sig, nullptr, &old) != 0) return;
  if (old.sa_handler != SIG_DFL) return;
  struct sigaction sa {};
  sa.sa_handler = handler;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs one input; true when it reached new code.
bool run(const std::string& input) {
  g_new_coverage = false;
  g_current = &input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  g_current = nullptr;
  return g_new_coverage;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Mutations: flip, insert, delete and duplicate bytes, overwrite with an interesting integer, splice
// another input, insert a dictionary word.
std::string mutate(const std::string& base, const std::vector<std::string>& inputs, std::mt19937_64& rng) {
  static const char* kWords[] = {"SELECT ", " FROM ", " WHERE ", " AND ", " OR ", "(", ")", "[", "]", ",", "'",
                                 "''", "=", "!=", "<=", ">=", ";", " SPARSE SEARCH ", " VECTOR SEARCH ",
                                 " ANN(", " BM25(", " k1=", " LIMIT ", " JOIN ", " ON ", ".", "*", " WITH ",
                                 " AS ", " CREATE TABLE ", " USING ", " IN (", " BETWEEN ", " NOT ", " LIKE ",
                                 "{", "}", "\"", ":", "null", "[]", "\"name\"", "\"segments\"", "4294967296",
                                 "1.2.3", "0.5", "\xff", "\xe2\x82", "-1", "1e308", "\n", "\\u0000",
                                 "18446744073709551615", "true", "false"};
  static const uint64_t kInts[] = {0, 1, 2, 7, 8, 127, 128, 129, 255, 256, 0x7fff, 0xffff, 0x10000,
                                   0x7fffffff, 0x80000000, 0xffffffff, 0x100000000, ~uint64_t{0}};
  std::string s = base;
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    const size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 7) {
      case 0:
        if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(rng() % 2 ? rng() : s[pos] ^ (1 << (rng() % 8)));
        break;
      case 1:
        s.insert(pos, 1, static_cast<char>(rng()));
        break;
      case 2:
        if (pos < s.size()) s.erase(pos, 1 + rng() % std::min<size_t>(rng() % 4 == 0 ? 256 : 8, s.size() - pos));
        break;
      case 3:
        if (pos < s.size()) s.insert(pos, s.substr(pos, 1 + rng() % 16));
        break;
      case 4: {
        const std::string& other = inputs[rng() % inputs.size()];
        const size_t from = other.empty() ? 0 : rng() % other.size();
        s.insert(pos, other.substr(from, rng() % 32));
        break;
      }
      case 5: {
        // A little-endian integer of 1, 2, 4 or 8 bytes over the bytes at pos.
        const uint64_t v = kInts[rng() % (sizeof kInts / sizeof kInts[0])];
        const size_t width = size_t{1} << (rng() % 4);
        for (size_t b = 0; b < width && pos + b < s.size(); ++b) s[pos + b] = static_cast<char>(v >> (8 * b));
        break;
      }
      default:
        s.insert(pos, kWords[rng() % (sizeof kWords / sizeof kWords[0])]);
        break;
    }
  }
  return s;
}

}  // namespace

// Called at every basic block of the instrumented code. This file is built without the instrumentation.
extern "C" void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const size_t bit = static_cast<size_t>((pc ^ (pc >> 20)) % kCoverageBits);
  uint64_t& word = g_seen[bit / 64];
  const uint64_t mask = uint64_t{1} << (bit % 64);
  if ((word & mask) == 0) {
    word |= mask;
    g_new_coverage = true;
    ++g_blocks;
  }
}

int main(int argc, char** argv) {
  long runs = 0;
  double max_time = 0;
  uint64_t seed = 12345;
  std::string save_new;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("-runs=", 0) == 0) {
      runs = std::strtol(arg.c_str() + 6, nullptr, 10);
    } else if (arg.rfind("-max_total_time=", 0) == 0) {
      max_time = std::strtod(arg.c_str() + 16, nullptr);
    } else if (arg.rfind("-seed=", 0) == 0) {
      seed = std::strtoull(arg.c_str() + 6, nullptr, 10);
    } else if (arg.rfind("-save_new=", 0) == 0) {
      save_new = arg.substr(10);
    } else if (arg.rfind("-artifact_prefix=", 0) == 0) {
      g_artifact_prefix = arg.substr(17);
    } else if (std::filesystem::is_directory(arg)) {
      for (const auto& e : std::filesystem::directory_iterator(arg))
        if (e.is_regular_file()) inputs.push_back(read_all(e.path()));
    } else {
      inputs.push_back(read_all(arg));
    }
  }
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) install(sig, write_crash_input);
  ::signal(SIGTERM, on_stop);
  ::signal(SIGINT, on_stop);

  if (inputs.empty()) inputs.emplace_back();
  for (const auto& in : inputs) run(in);
  std::mt19937_64 rng(seed);
  std::vector<std::string> pool = inputs;
  long done = 0;
  size_t added = 0;
  while ((runs < 0 || done < runs) && !g_stop) {
    if (max_time > 0 && done % 64 == 0 && cpu_seconds() >= max_time) break;
    std::string m = mutate(pool[rng() % pool.size()], pool, rng);
    if (m.size() > (1u << 20)) m.resize(1u << 20);
    const bool fresh = run(m);
    ++done;
    if (done % 8192 == 0) {
      std::printf("progress: %ld runs\n", done);
      std::fflush(stdout);
    }
    if (fresh) {
      if (!save_new.empty()) {
        std::ofstream(save_new + "/new-" + std::to_string(seed) + "-" + std::to_string(added), std::ios::binary) << m;
      }
      ++added;
      pool.push_back(std::move(m));
    } else if (g_blocks == 0 && pool.size() < 4096 && rng() % 8 == 0) {
      pool.push_back(std::move(m));  // no coverage to go by: keep some mutations at random
    }
  }
  std::printf("ran %zu inputs and %ld mutations in %.1f s of CPU; %zu blocks reached, %zu inputs added\n",
              inputs.size(), done, cpu_seconds(), g_blocks, added);
  return 0;
}
