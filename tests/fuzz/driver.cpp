// The plain fuzz driver, for builds without libFuzzer: it runs a target's
// LLVMFuzzerTestOneInput over every file of the given corpus directories, then
// over seeded mutations of them until the time or the run count is used up.
// It takes the libFuzzer flags the fuzz script passes (others are ignored):
//   -max_total_time=<s>  -runs=<n>  -seed=<n>  -max_len=<bytes>
//   -artifact_prefix=<path prefix>
// A finding (a sanitizer report or a failed check) stops the process; the
// input that caused it is written to <prefix>crash-<hash> first.

#include <dirent.h>
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// The input being run, for the death report (read in a signal handler).
const std::string* g_current = nullptr;
char g_crash_path[4096];

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  return h;
}

// Only async-signal-safe calls: it runs from a signal handler too.
void saveCurrent() {
  if (g_current == nullptr) return;
  const int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  const char* p = g_current->data();
  std::size_t left = g_current->size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  static const char kNote[] = "driver: the input is saved as ";
  (void)!::write(2, kNote, sizeof kNote - 1);
  (void)!::write(2, g_crash_path, std::strlen(g_crash_path));
  (void)!::write(2, "\n", 1);
  g_current = nullptr;
}

void onDeath() { saveCurrent(); }

void onAbort(int sig) {
  saveCurrent();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void run(const std::string& input, const std::string& prefix) {
  std::snprintf(g_crash_path, sizeof g_crash_path, "%scrash-%016llx", prefix.c_str(),
                static_cast<unsigned long long>(fnv1a(input)));
  g_current = &input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  g_current = nullptr;
}

std::vector<std::string> loadCorpus(const std::vector<std::string>& paths, std::size_t max_len) {
  std::vector<std::string> out;
  auto load = [&](const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() > max_len) bytes.resize(max_len);
    out.push_back(std::move(bytes));
  };
  for (const std::string& path : paths) {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) {
      load(path);
      continue;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) load(path + "/" + n);
  }
  return out;
}

// Byte values that tend to sit on the edges of the formats under test.
constexpr unsigned char kInteresting[] = {0,   1,   0x7f, 0x80, 0xff, ' ', '/', '.', '0', '7',
                                          '8', '9', '\n', '"',  '\\', ':', '@', '[', ']', '%'};

class Mutator {
 public:
  Mutator(std::uint64_t seed, const std::vector<std::string>& pool, std::size_t max_len)
      : rng_(seed), pool_(pool), max_len_(max_len) {}

  std::string next() {
    std::string s = pool_.empty() ? std::string() : pool_[below(pool_.size())];
    const std::size_t rounds = 1 + below(8);
    for (std::size_t i = 0; i < rounds; ++i) mutate(s);
    if (s.size() > max_len_) s.resize(max_len_);
    return s;
  }

 private:
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }

  void mutate(std::string& s) {
    switch (below(9)) {
      case 0:  // flip one bit
        if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
        break;
      case 1:  // an interesting byte
        if (!s.empty()) s[below(s.size())] = static_cast<char>(kInteresting[below(sizeof kInteresting)]);
        break;
      case 2:  // a random byte
        if (!s.empty()) s[below(s.size())] = static_cast<char>(below(256));
        break;
      case 3: {  // insert a few bytes
        const std::size_t at = below(s.size() + 1);
        std::string ins(1 + below(8), '\0');
        for (char& c : ins) c = static_cast<char>(kInteresting[below(sizeof kInteresting)]);
        s.insert(at, ins);
        break;
      }
      case 4: {  // erase a range
        if (s.empty()) break;
        const std::size_t at = below(s.size());
        s.erase(at, 1 + below(std::min<std::size_t>(s.size() - at, 64)));
        break;
      }
      case 5: {  // duplicate a range
        if (s.empty()) break;
        const std::size_t at = below(s.size());
        const std::size_t n = 1 + below(std::min<std::size_t>(s.size() - at, 512));
        s.insert(below(s.size() + 1), s.substr(at, n));
        break;
      }
      case 6: {  // splice in a piece of another input
        if (pool_.empty()) break;
        const std::string& other = pool_[below(pool_.size())];
        if (other.empty()) break;
        const std::size_t from = below(other.size());
        const std::size_t n = 1 + below(std::min<std::size_t>(other.size() - from, 1024));
        const std::size_t at = below(s.size() + 1);
        s.replace(at, std::min(n, s.size() - at), other, from, n);
        break;
      }
      case 7: {  // a number written over the text, in decimal or octal
        if (s.empty()) break;
        const std::uint64_t values[] = {0,     1,     511,   512,        513,           1023,  1024,
                                        65535, 65536, 65537, 0x7fffffff, 0xffffffffull, ~0ull, rng_()};
        const std::uint64_t v = values[below(std::size(values))];
        char text[32];
        const int len =
            std::snprintf(text, sizeof text, below(2) ? "%llu" : "%llo", static_cast<unsigned long long>(v));
        const std::size_t at = below(s.size());
        s.replace(at, std::min(static_cast<std::size_t>(len), s.size() - at), text, static_cast<std::size_t>(len));
        break;
      }
      default:  // cut the end off
        s.resize(below(s.size() + 1));
        break;
    }
  }

  std::mt19937_64 rng_;
  const std::vector<std::string>& pool_;
  std::size_t max_len_;
};

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  double max_time = 0;
  std::uint64_t max_runs = 0;
  bool runs_given = false;
  std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::size_t max_len = 1 << 20;
  std::string prefix = "./";
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&](std::string_view flag) { return std::string(a.substr(flag.size())); };
    if (a.starts_with("-max_total_time=")) {
      max_time = std::atof(value("-max_total_time=").c_str());
    } else if (a.starts_with("-runs=")) {
      max_runs = std::strtoull(value("-runs=").c_str(), nullptr, 10);
      runs_given = true;
    } else if (a.starts_with("-seed=")) {
      seed = std::strtoull(value("-seed=").c_str(), nullptr, 10);
    } else if (a.starts_with("-max_len=")) {
      max_len = std::strtoull(value("-max_len=").c_str(), nullptr, 10);
    } else if (a.starts_with("-artifact_prefix=")) {
      prefix = value("-artifact_prefix=");
    } else if (a.starts_with("-")) {
      // A libFuzzer flag this driver has no use for.
    } else {
      paths.emplace_back(a);
    }
  }
  __sanitizer_set_death_callback(onDeath);
  std::signal(SIGABRT, onAbort);

  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  const std::vector<std::string> corpus = loadCorpus(paths, max_len);
  std::uint64_t runs = 0;
  for (const std::string& input : corpus) {
    run(input, prefix);
    ++runs;
  }
  std::fprintf(stderr, "driver: replayed %zu inputs, seed %llu\n", corpus.size(),
               static_cast<unsigned long long>(seed));

  Mutator mutator(seed, corpus, max_len);
  while ((max_time > 0 || runs_given) && (max_time <= 0 || elapsed() < max_time) && (!runs_given || runs < max_runs)) {
    const std::string input = mutator.next();
    run(input, prefix);
    ++runs;
  }
  std::fprintf(stderr, "Done %llu runs in %.0f second(s)\n", static_cast<unsigned long long>(runs), elapsed());
  return 0;
}
