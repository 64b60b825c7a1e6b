// A driver for the fuzz targets where libFuzzer is not available (GCC builds): runs every file given
// on the command line (or every file of a given directory), then, with -runs=N, N random mutations of
// those inputs. Meant for a sanitizer build; it finds far less than libFuzzer but keeps the targets
// exercised.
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

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Mutations: flip, insert, delete and duplicate bytes, splice another input, insert a dictionary word.
std::string mutate(const std::string& base, const std::vector<std::string>& inputs, std::mt19937_64& rng) {
  static const char* kWords[] = {"SELECT ", " FROM ", " WHERE ", " AND ", " OR ", "(", ")", "[", "]", ",", "'",
                                 "''", "=", "!=", "<=", ">=", ";", " SPARSE SEARCH ", " VECTOR SEARCH ",
                                 " ANN(", " BM25(", " k1=", " LIMIT ", " JOIN ", " ON ", ".", "*", " WITH ",
                                 " AS ", " CREATE TABLE ", " USING ", " IN (", " BETWEEN ", " NOT ", " LIKE ",
                                 "{", "}", "\"", ":", "null", "[]", "\"name\"", "\"segments\"", "4294967296",
                                 "1.2.3", "0.5", "\xff", "\xe2\x82"};
  std::string s = base;
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    const size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(rng());
        break;
      case 1:
        s.insert(pos, 1, static_cast<char>(rng()));
        break;
      case 2:
        if (pos < s.size()) s.erase(pos, 1 + rng() % std::min<size_t>(8, s.size() - pos));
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
      default:
        s.insert(pos, kWords[rng() % (sizeof kWords / sizeof kWords[0])]);
        break;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 0;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-runs=", 6) == 0) {
      runs = std::strtol(argv[i] + 6, nullptr, 10);
      continue;
    }
    const std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p))
        if (e.is_regular_file()) inputs.push_back(read_all(e.path()));
    } else {
      inputs.push_back(read_all(p));
    }
  }
  if (inputs.empty()) inputs.emplace_back();
  for (const auto& in : inputs) run(in);
  std::mt19937_64 rng(12345);
  std::vector<std::string> pool = inputs;
  for (long i = 0; i < runs; ++i) {
    std::string m = mutate(pool[rng() % pool.size()], pool, rng);
    run(m);
    if (pool.size() < 4096 && rng() % 8 == 0) pool.push_back(std::move(m));
  }
  std::printf("ran %zu inputs and %ld mutations\n", inputs.size(), runs);
  return 0;
}
